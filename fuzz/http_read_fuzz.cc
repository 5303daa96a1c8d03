// The readers of an appliance's answer over a real TLS connection: httpResRead (every exchange
// that uses the answer object) and cv_ssl_read (script downloads and the exchanges that read by
// hand). An in-process TLS server on a socket pair sends the answer in records of the fuzzer's
// sizes and then closes with or without a TLS close.
//
// Properties:
//  - after a TLS close, httpResRead returns exactly the bytes sent (NUL bytes included), terminated,
//    with the status read from the first line as "%*s %d" would; after a bare TCP close it returns
//    nothing, however much was read;
//  - cv_ssl_read returns full blocks while the answer lasts, then what is left, and the blocks put
//    together are the bytes sent, however the peer closed.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/ossl_ptr.h"
#include "core/session/http.h"
#include "core/session/tls_channel.h"
#include "fuzz/fuzz_support.h"

namespace {

// Everything must fit in the socket pair's buffers: the server writes it all before the client
// reads, in one thread. A local socket charges every write with far more than its bytes, so the
// number of records is bounded too (the rest of the answer goes out in one last write).
constexpr size_t kMaxAnswer = 64 * 1024;
constexpr size_t kMaxRecords = 64;

struct Contexts {
  SslCtxPtr server;
  SslCtxPtr client;
};

// The readers do not care how the session was made, and a handshake with certificates would cost
// most of the run: both ends share a pre-shared key (TLS 1.2, PSK cipher suite, no public-key work).
constexpr unsigned char kPsk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr const char* kPskCiphers = "PSK-AES128-GCM-SHA256";

unsigned clientPsk(SSL*, const char*, char* identity, unsigned maxIdentity, unsigned char* psk, unsigned maxPsk) {
  if (maxIdentity < 5 || maxPsk < sizeof kPsk) return 0;
  snprintf(identity, maxIdentity, "fuzz");
  memcpy(psk, kPsk, sizeof kPsk);
  return sizeof kPsk;
}

unsigned serverPsk(SSL*, const char* identity, unsigned char* psk, unsigned maxPsk) {
  if (!identity || strcmp(identity, "fuzz") != 0 || maxPsk < sizeof kPsk) return 0;
  memcpy(psk, kPsk, sizeof kPsk);
  return sizeof kPsk;
}

Contexts makeContexts() {
  Contexts c;
  c.server.reset(SSL_CTX_new(TLS_server_method()));
  c.client.reset(SSL_CTX_new(TLS_client_method()));
  if (!c.server || !c.client) abort();
  for (SSL_CTX* ctx : {c.server.get(), c.client.get()}) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_set_cipher_list(ctx, kPskCiphers) != 1) abort();
  }
  SSL_CTX_set_psk_client_callback(c.client.get(), clientPsk);
  SSL_CTX_set_psk_server_callback(c.server.get(), serverPsk);
  return c;
}

using SslPtr = std::unique_ptr<SSL, CDeleter<SSL_free>>;

// SSL_set_fd leaves the sockets to us.
struct Pair {
  SslPtr client;
  SslPtr server;
  int clientFd = -1;
  int serverFd = -1;
  ~Pair() {
    client.reset();
    server.reset();
    if (clientFd >= 0) close(clientFd);
    if (serverFd >= 0) close(serverFd);
  }
};

void setNonBlocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// A connected pair whose handshake is done, driven from this one thread.
bool connectPair(const Contexts& ctx, Pair& p) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  p.clientFd = fds[0];
  p.serverFd = fds[1];
  p.client.reset(SSL_new(ctx.client.get()));
  p.server.reset(SSL_new(ctx.server.get()));
  if (!p.client || !p.server) return false;
  SSL_set_fd(p.client.get(), fds[0]);
  SSL_set_fd(p.server.get(), fds[1]);
  setNonBlocking(fds[0], true);
  setNonBlocking(fds[1], true);
  bool clientDone = false, serverDone = false;
  for (int round = 0; round < 100 && !(clientDone && serverDone); ++round) {
    if (!clientDone) {
      const int r = SSL_connect(p.client.get());
      if (r == 1) clientDone = true;
      else if (SSL_get_error(p.client.get(), r) != SSL_ERROR_WANT_READ) return false;
    }
    if (!serverDone) {
      const int r = SSL_accept(p.server.get());
      if (r == 1) serverDone = true;
      else if (SSL_get_error(p.server.get(), r) != SSL_ERROR_WANT_READ) return false;
    }
  }
  setNonBlocking(fds[0], false);
  return clientDone && serverDone;
}

// Sends the answer in records of the given sizes, then ends the connection.
void serve(Pair& p, const std::string& answer, const std::vector<size_t>& records, bool tlsClose) {
  size_t at = 0;
  for (size_t n : records) {
    if (SSL_write(p.server.get(), answer.data() + at, static_cast<int>(n)) != static_cast<int>(n)) abort();
    at += n;
  }
  if (tlsClose) SSL_shutdown(p.server.get());
  close(p.serverFd);
  p.serverFd = -1;
}

// What "%*s %d" reads from the first line, when the number fits an int; nullopt when it reads none.
// Overlong numbers are left out of the comparison (sscanf's result is not defined for them).
std::optional<long long> modelStatus(const char* text, bool& comparable) {
  comparable = true;
  const char* p = text;
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  if (!*p) return std::nullopt;
  while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
  long long value = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) {
      comparable = false;
      return std::nullopt;
    }
  }
  value = negative ? -value : value;
  if (value > INT_MAX || value < INT_MIN) comparable = false;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The server end is closed before the client reads; nothing may die of a write to it.
  static const Contexts ctx = (fuzzsupport::quietStdout(), signal(SIGPIPE, SIG_IGN), makeContexts());
  FuzzedDataProvider in(data, size);
  const bool tlsClose = in.ConsumeIntegralInRange<int>(0, 3) != 0;
  const bool byBlocks = in.ConsumeBool();
  const size_t block = in.ConsumeBool() ? 4096 : in.ConsumeIntegralInRange<size_t>(1, 300);
  const size_t maxRecord = in.ConsumeIntegralInRange<size_t>(1, 16384);
  std::vector<size_t> records;
  std::string answer;
  {
    const size_t patternSeed = in.ConsumeIntegral<uint32_t>();
    answer = in.ConsumeRemainingBytesAsString();
    if (answer.size() > kMaxAnswer) answer.resize(kMaxAnswer);
    FuzzedDataProvider cuts(reinterpret_cast<const uint8_t*>(&patternSeed), sizeof patternSeed);
    records = fuzzsupport::pieceSizes(cuts, answer.size(), maxRecord);
    if (records.size() > kMaxRecords) {
      size_t rest = 0;
      for (size_t i = kMaxRecords - 1; i < records.size(); ++i) rest += records[i];
      records.resize(kMaxRecords - 1);
      records.push_back(rest);
    }
  }

  Pair p;
  if (!connectPair(ctx, p)) abort();
  serve(p, answer, records, tlsClose);

  if (!byBlocks) {
    HttpResPtr res(httpResRead(p.client.get(), 5));
    ERR_clear_error();
    if (!tlsClose) {
      FUZZ_CHECK(res == nullptr);
      return 0;
    }
    FUZZ_CHECK(res != nullptr);
    FUZZ_CHECK_EQ(std::string(res->content.view()), answer);
    FUZZ_CHECK_EQ(res->length(), answer.size());
    FUZZ_CHECK(res->content.c_str()[res->length()] == '\0');
    bool comparable = true;
    const std::optional<long long> status = modelStatus(res->content.c_str(), comparable);
    if (comparable) FUZZ_CHECK_EQ(static_cast<long long>(httpResGetStatusCode(res.get())), status.value_or(0));
    return 0;
  }

  std::string got;
  std::vector<char> buffer(block);
  for (int calls = 0;; ++calls) {
    FUZZ_CHECK(calls <= static_cast<int>(answer.size() / block) + 1);
    const int n = cv_ssl_read(p.client.get(), buffer.data(), static_cast<unsigned>(block));
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= block);
    got.append(buffer.data(), static_cast<size_t>(n));
    if (static_cast<size_t>(n) < block) break;
  }
  ERR_clear_error();
  FUZZ_CHECK_EQ(got, answer);
  return 0;
}
