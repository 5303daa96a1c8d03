/*
 * Builds HTTP/1.0 requests for the appliance, sends them over an already open TLS connection,
 * reads each answer whole and answers header and cookie lookups on the raw text. httpReqNew copies
 * the caller's strings into an HttpReq. httpReqSend formats it with RequestText, writes it, and
 * hands the connection to readAnswer, which waits for the first byte and then reads until the TLS
 * close into an HttpRes. One deadline, stored on the connection by setConnectionDeadline before
 * the write, bounds the write, the first-byte wait and every read. The header getters and
 * get_header_value all go through findHeader, so HttpRes answers and raw texts follow the same
 * search rules.
 */
#include "core/session/http.h"

#include <openssl/err.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/base/cancel.h"
#include "core/log/cvlog.h"
#include "core/session/tls_channel.h"

namespace http {

// For method "POST" and target "/cgi-bin/userLogin" the text starts as "POST /cgi-bin/userLogin
// HTTP/1.0\r\n". The 512-byte reserve is only a first capacity; longer requests grow past it.
RequestText::RequestText(std::string_view method, std::string_view target) {
  text_.reserve(512);
  for (std::string_view part : {method, std::string_view(" "), target, std::string_view(" HTTP/1.0\r\n")})
    text_.append(part);
}

// Returns the builder itself so calls chain, as in formatRequest; the lines keep the order of the
// calls.
RequestText& RequestText::header(std::string_view name, std::string_view value) {
  for (std::string_view part : {name, std::string_view(": "), value, std::string_view("\r\n")}) text_.append(part);
  return *this;
}

SecretBuffer RequestText::finish(std::string_view body) {
  // This CR LF is the blank line between header and body, and it is written even for an empty
  // body, so a request without a body ends in "\r\n\r\n".
  text_.append("\r\n");
  text_.append(body);
  return std::move(text_);
}

HeaderLookup findHeader(std::string_view text, std::string_view name) {
  std::string key(name);
  // "Set-Cookie" and "Set-Cookie:" give the same key, so callers may pass the name either way.
  if (!key.ends_with(':')) key += ':';
  // The limit counts the key with its colon: a 127-character name without a colon becomes 128
  // characters and is refused.
  if (key.size() > kMaxHeaderKey) return {HeaderStatus::NameTooLong, {}};
  size_t at = text.find(key);
  if (at == std::string_view::npos) return {HeaderStatus::NotFound, {}};
  // The + 1 skips the character after the colon unseen: "X-ZN-tf: 2\r\n" gives "2", while in
  // "X-ZN-tf:2\r\n" the '2' is skipped and the lookup reports Empty.
  size_t start = at + key.size() + 1;
  // A key at the very end of the text has no character to skip and no value.
  if (start > text.size()) return {HeaderStatus::NoEnd, {}};
  // The value ends only at CR LF, so a bare LF inside a value stays part of it.
  size_t end = text.find("\r\n", start);
  if (end == std::string_view::npos) return {HeaderStatus::NoEnd, {}};
  if (end == start) return {HeaderStatus::Empty, {}};
  return {HeaderStatus::Found, text.substr(start, end - start)};
}

std::optional<std::string_view> findCookie(std::string_view setCookie, std::string_view name) {
  std::string key = std::string(name) + "=";
  size_t at = setCookie.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + key.size();
  if (start >= setCookie.size()) return std::nullopt;
  size_t end = setCookie.find(';', start);
  // Without a ';' the value runs to the end, so "swap=abc" and "swap=abc; path=/" both give "abc".
  return setCookie.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

size_t HeaderEnd::feed(std::string_view piece) {
  static constexpr std::string_view kBlankLine = "\r\n\r\n";
  // A blank line that begins in the carried tail ends within the first three bytes of this piece.
  std::string window = tail_;
  window.append(piece.substr(0, std::min<size_t>(piece.size(), kBlankLine.size() - 1)));
  // The window is searched first because a blank line that began in an earlier piece comes before
  // any match inside this piece. With tail "\r\n\r" and piece "\nBODY", the window is "\r\n\r\n",
  // the match is at 0, and 0 + 4 - 3 = 1 is the offset of 'B' in the piece.
  if (size_t at = window.find(kBlankLine); at != std::string::npos) return at + kBlankLine.size() - tail_.size();
  if (size_t at = piece.find(kBlankLine); at != std::string_view::npos) return at + kBlankLine.size();
  // Pieces shorter than three bytes add to the tail rather than replace it.
  tail_.append(piece);
  // Only the last three bytes are kept, since a fourth byte would already have completed a blank
  // line found above.
  if (tail_.size() > kBlankLine.size() - 1) tail_.erase(0, tail_.size() - (kBlankLine.size() - 1));
  return std::string_view::npos;
}

}  // namespace http

namespace {

// Room for a header read as a number: a value longer than 127 characters is cut before atoi sees
// it.
constexpr size_t kHeaderIntBuffer = 128;
// The Set-Cookie value is cut to 4095 bytes before findCookie searches it, so a cookie starting
// later is not found.
constexpr size_t kSetCookieBuffer = 4096;
// The most bytes asked of one SSL_read; a read may return fewer.
constexpr size_t kReadChunk = 4096;

// A null argument stays without a value rather than becoming an empty string, which is what
// httpReqSend tests for method, path and host.
std::optional<SecretBuffer> copyText(const char* text) {
  if (!text) return std::nullopt;
  return SecretBuffer(std::string_view(text));
}

// A member without a value reads as empty, so formatRequest still writes that header line, with
// nothing after the colon.
std::string_view viewOf(const std::optional<SecretBuffer>& member) {
  return member ? member->view() : std::string_view();
}

// The content as the C text it always was: lookups stop at the first NUL byte.
std::string_view contentText(const HttpRes* res) { return std::string_view(res->content.c_str()); }

// A negative timeout is clamped to zero seconds from now.
Deadline answerDeadline(int timeoutSeconds) {
  return Deadline::after(std::chrono::seconds(std::max(timeoutSeconds, 0)));
}

// The wait for the first byte of an answer. A signal does not end it, nor does it start it again:
// the deadline holds, so signals that keep coming cannot keep a silent appliance waited for.
// poll rather than select: a descriptor number beyond a select set must not corrupt memory.
bool waitForFirstByte(int fd, Deadline deadline) {
  switch (waitFor(fd, POLLIN, deadline, connectionCancel())) {
    case WaitResult::Ready:
      return true;
    case WaitResult::TimedOut:
      reportNoResponse();
      return false;
    case WaitResult::Cancelled:
      CVLOG(CVLOG_INFO, CVLOG_HTTPS, "%s:cancelled", "wait_sslvpn_response");
      return false;
    // An interrupted wait and a failed one end alike, in the same user message and false.
    case WaitResult::Interrupted:
    case WaitResult::Failed:
      break;
  }
  cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "%s", "select failed in getting auth response\n");
  return false;
}

// The answer on `conn`, read within the connection's deadline: the wait for its first byte, then
// everything up to the appliance's TLS close.
HttpRes* readAnswer(SSL* conn) {
  // The wait uses the deadline httpReqSend or httpResRead stored on the connection, so the reads
  // below get only what the wait left of it.
  if (!waitForFirstByte(SSL_get_fd(conn), connectionDeadline(conn))) return nullptr;
  // HttpResPtr frees the partial answer on every early return below; release hands it to the
  // caller only after a TLS close.
  HttpResPtr res(httpResNew());
  if (!res) return nullptr;
  res->content.reserve(1024);
  SecretBuffer chunk;
  chunk.resize(kReadChunk);
  for (;;) {
    // Both error sources are cleared before each read so classifyTlsIo and the error message see
    // only this read's errors.
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(conn, chunk.data(), static_cast<int>(chunk.size()));
    TlsIo io = classifyTlsIo(conn, n);
    if (io == TlsIo::Data) {
      // Tested before appending, so content never exceeds kHttpMaxAnswerSize; a read that would
      // cross it ends with null, not with a truncated answer.
      if (res->content.size() + static_cast<size_t>(n) > kHttpMaxAnswerSize) {
        cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "%s: answer larger than %zu bytes; giving up", "httpResRead",
                  kHttpMaxAnswerSize);
        return nullptr;
      }
      // The capacity is compared before and after the append only to log when the buffer grew.
      size_t before = res->content.capacity();
      if (res->content.size() + static_cast<size_t>(n) > before) {
        CVLOG(CVLOG_DEBUG, CVLOG_HTTPS, "%s:Read buffer so far (%zu bytes)", "httpResRead", res->content.size());
      }
      res->content.append(chunk.data(), static_cast<size_t>(n));
      if (res->content.capacity() != before)
        CVLOG(CVLOG_DEBUG, CVLOG_HTTPS, "%s:Filled read buffer; increasing to %zu bytes", "httpResRead",
              res->content.capacity());
      continue;
    }
    if (io == TlsIo::WantRead || io == TlsIo::WantWrite) {
      // A read that needs the socket readable or writable again waits within the same deadline;
      // when waitForConnection gives up, the partial answer is dropped.
      if (waitForConnection(conn, io, "httpResRead")) continue;
      return nullptr;
    }
    // Only an orderly TLS close ends the answer successfully.
    if (io == TlsIo::Closed) {
      CVLOG(CVLOG_DEBUG, CVLOG_HTTPS, "%s:Read %d bytes from server; finished reading (%zu bytes total)",
            "httpResRead", n, res->content.size());
      break;
    }
    // errno is saved before strerror and the logging call run.
    int err = errno;
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "%s: SSL Error - Unknown (%d; %s)", "httpResRead", SSL_get_error(conn, n),
              strerror(err));
    ERR_clear_error();
    return nullptr;
  }
  // The status is the first number after the first word: "HTTP/1.0 200 OK" gives 200, and a text
  // with no such number leaves 0.
  if (sscanf(res->content.c_str(), "%*s %d", &res->status) != 1) res->status = 0;
  return res.release();
}

bool isBareIpv6(std::string_view host) {
  // "fe80::1" has two colons and no bracket, so it counts; "host:443" has one colon and
  // "[fe80::1]" is already bracketed, so neither does.
  return !host.starts_with('[') && std::count(host.begin(), host.end(), ':') >= 2;
}

SecretBuffer formatRequest(const HttpReq& req) {
  std::string_view body = viewOf(req.body);
  http::RequestText text(viewOf(req.method), viewOf(req.path));
  // Content-Length is the body's byte count. The fixed lines come in this order, and the Cookie
  // line follows them only when the request has cookies.
  text.header("Content-Type", "application/x-www-form-urlencoded")
      .header("User-Agent", viewOf(req.userAgent))
      .header("Host", viewOf(req.host))
      .header("Content-Length", std::to_string(body.size()))
      .header("Cache-Control", "no-cache")
      .header("X-ZN-pda", "true");
  if (req.cookies) text.header("Cookie", req.cookies->view());
  return text.finish(body);
}

}  // namespace

HttpReq* httpReqNew(const char* method, const char* host, const char* path, const char* cookies, const char* body) {
  // nothrow: memory failure gives null to the C-style caller instead of an exception.
  auto* req = new (std::nothrow) HttpReq;
  if (!req) return nullptr;
  req->method = copyText(method);
  if (host && isBareIpv6(host)) {
    req->host.emplace("[");
    req->host->append(host);
    req->host->append("]");
  } else {
    req->host = copyText(host);
  }
  req->path = copyText(path);
  req->cookies = copyText(cookies);
  req->body = copyText(body);
  req->userAgent = copyText(kCvUserAgent);
  return req;
}

bool httpReqAddCookie(HttpReq* req, const char* name, const char* value) {
  if (!req || !name || !value) {
    if (!req) CVLOG(CVLOG_ERROR, CVLOG_HTTPS, "%s: pReq is NULL", "httpReqAddCookie");
    if (!name) CVLOG(CVLOG_ERROR, CVLOG_HTTPS, "%s: name is NULL", "httpReqAddCookie");
    if (!value) CVLOG(CVLOG_ERROR, CVLOG_HTTPS, "%s: value is NULL", "httpReqAddCookie");
    CVLOG(CVLOG_ERROR, CVLOG_HTTPS, "Missing parameter(s); returning false");
    errno = EINVAL;
    return false;
  }
  // A new buffer is built and moved in: with cookies "a=1", adding name "b" and value "2" gives
  // "a=1; b=2".
  SecretBuffer cookies;
  if (req->cookies) {
    cookies.append(req->cookies->view());
    cookies.append("; ");
  }
  cookies.append(name);
  cookies.push_back('=');
  cookies.append(value);
  req->cookies = std::move(cookies);
  return true;
}

void httpReqSetUserAgent(HttpReq* req, const char* userAgent) {
  if (req) req->userAgent = copyText(userAgent);
}

HttpRes* httpReqSend(HttpReq* req, SSL* conn, int timeout) {
  if (!req || !req->method || !req->path || !req->host || !conn) {
    errno = EINVAL;
    return nullptr;
  }
  // One bound for the request and its whole answer.
  setConnectionDeadline(conn, answerDeadline(timeout));
  SecretBuffer text = formatRequest(*req);
  // A request longer than INT_MAX cannot be passed as one int count and is refused like a failed
  // write.
  if (text.size() > INT_MAX || !sslWriteAll(conn, text.data(), static_cast<int>(text.size()))) {
    cvlogUser(CVLOG_FATAL, CVLOG_GENERAL, "can't write to remote site");
    ERR_clear_error();
    return nullptr;
  }
  // The request text, which may carry a password, is emptied before the wait for the answer.
  text.clear();
  return readAnswer(conn);
}

void httpReqFree(HttpReq* req) { delete req; }

HttpRes* httpResNew() { return new (std::nothrow) HttpRes; }

HttpRes* httpResRead(SSL* conn, int timeout) {
  if (!conn) {
    errno = EINVAL;
    return nullptr;
  }
  // The same one-deadline rule as httpReqSend, starting at this call, for answers to requests
  // written some other way.
  setConnectionDeadline(conn, answerDeadline(timeout));
  return readAnswer(conn);
}

// A null answer reads as status 0, so a failed send equals no real status code.
int httpResGetStatusCode(const HttpRes* res) { return res ? res->status : 0; }

const char* httpResGetContent(const HttpRes* res) { return res ? res->content.c_str() : nullptr; }

bool httpResGetHeaderStr(const HttpRes* res, const char* name, char* out, size_t outSize) {
  if (!res || !name || !out || outSize == 0) {
    errno = EINVAL;
    return false;
  }
  http::HeaderLookup found = http::findHeader(contentText(res), name);
  // The name is logged only once it is known to fit the key limit.
  if (found.status != http::HeaderStatus::NameTooLong)
    CVLOG(CVLOG_DEBUG, CVLOG_HTTPS, "%s:Getting header \"%s\"", __func__, name);
  switch (found.status) {
    case http::HeaderStatus::NameTooLong:
      CVLOG(CVLOG_DEBUG, CVLOG_HTTPS, "%s:Error in header name \"%s\" (len = %d; bufSize = %zu)", __func__, name,
            static_cast<int>(strlen(name)), http::kMaxHeaderKey + 1);
      return false;
    case http::HeaderStatus::NotFound:
      CVLOG(CVLOG_DEBUG, CVLOG_HTTPS, "%s:Header \"%s\" not found", __func__, name);
      return false;
    case http::HeaderStatus::NoEnd:
      CVLOG(CVLOG_ERROR, CVLOG_HTTPS, "No end of header found for \"%s\"", name);
      return false;
    case http::HeaderStatus::Empty:
      CVLOG(CVLOG_ERROR, CVLOG_HTTPS, "Error in header value calculation for \"%s\"", name);
      return false;
    case http::HeaderStatus::Found:
      break;
  }
  // Zeroing the whole buffer and copying at most outSize - 1 bytes keeps out NUL-terminated: with
  // outSize 4 and value "abcdef", out holds "abc".
  memset(out, 0, outSize);
  memcpy(out, found.value.data(), std::min(found.value.size(), outSize - 1));
  return true;
}

bool httpResGetHeaderInt(const HttpRes* res, const char* name, int* out, bool useDefault, int defaultValue) {
  if (!res || !name || !out) {
    errno = EINVAL;
    return false;
  }
  char value[kHeaderIntBuffer];
  if (!httpResGetHeaderStr(res, name, value, sizeof value)) {
    // Without useDefault a missing header leaves *out as it was.
    if (useDefault) *out = defaultValue;
    return false;
  }
  *out = atoi(value);
  return true;
}

bool httpResGetHeaderBool(const HttpRes* res, const char* name, unsigned char* out, bool useDefault,
                          unsigned char defaultValue) {
  if (!res || !name || !out) {
    errno = EINVAL;
    return false;
  }
  int value = 0;
  // Asked without a default so that a missing header falls to this function's own unsigned char
  // default.
  if (!httpResGetHeaderInt(res, name, &value, false, 0)) {
    if (useDefault) *out = defaultValue;
    return false;
  }
  *out = value != 0 ? 1 : 0;
  return true;
}

bool httpResGetCookieStr(const HttpRes* res, const char* name, char* out, size_t outSize) {
  if (!res || !name || !out || outSize == 0) {
    errno = EINVAL;
    return false;
  }
  SecretBuffer setCookie;
  setCookie.resize(kSetCookieBuffer);
  if (!httpResGetHeaderStr(res, "Set-Cookie:", setCookie.data(), setCookie.size())) return false;
  std::optional<std::string_view> value = http::findCookie(std::string_view(setCookie.c_str()), name);
  if (!value) return false;
  memset(out, 0, outSize);
  memcpy(out, value->data(), std::min(value->size(), outSize - 1));
  return true;
}

void httpResFree(HttpRes* res) { delete res; }

char* EncodeURL(const char* text) {
  if (!text) return nullptr;
  size_t length = strlen(text);
  // Each byte becomes at most three: "a b" needs 3 * 3 + 1 = 10 bytes and yields "a%20b".
  auto* out = static_cast<char*>(malloc(length * 3 + 1));
  if (!out) return nullptr;
  static constexpr char kHex[] = "0123456789ABCDEF";
  char* p = out;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s; ++s) {
    // Only ASCII digits and letters pass; '-', '.', '_' and '~' are encoded as well.
    if ((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z')) {
      *p++ = static_cast<char>(*s);
    } else {
      *p++ = '%';
      *p++ = kHex[*s >> 4];
      *p++ = kHex[*s & 0x0F];
    }
  }
  *p = 0;
  return out;
}

std::optional<SecretBuffer> encodeUrlSecret(const char* text) {
  char* encoded = EncodeURL(text);
  if (!encoded) return std::nullopt;
  SecretBuffer out{std::string_view(encoded)};
  // The malloc'd copy is wiped and freed as soon as its text is in the SecretBuffer.
  secureFreeString(encoded);
  return out;
}

int wait_sslvpn_response(int fd, int timeoutSeconds) {
  return waitForFirstByte(fd, answerDeadline(timeoutSeconds)) ? 1 : 0;
}

bool awaitAnswer(SSL* conn, int timeoutSeconds) {
  if (!conn) return false;
  // The deadline is stored on the connection first, so the reads after this call are bound by it
  // too.
  setConnectionDeadline(conn, answerDeadline(timeoutSeconds));
  return waitForFirstByte(SSL_get_fd(conn), connectionDeadline(conn));
}

char* get_header_value(const char* responseText, const char* name) {
  if (!responseText) {
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:%s", "get_header_value", "Response buffer is null");
    return nullptr;
  }
  if (!name) {
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:%s", "get_header_value", "Header name is null");
    return nullptr;
  }
  http::HeaderLookup found = http::findHeader(responseText, name);
  switch (found.status) {
    case http::HeaderStatus::NameTooLong:
      CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Error in header name \"%s\" (too long?)", __func__, name);
      return nullptr;
    case http::HeaderStatus::NotFound:
      CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Header \"%s\" not found", __func__, name);
      return nullptr;
    case http::HeaderStatus::NoEnd:
      CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:No end of header found for \"%s\"", __func__, name);
      return nullptr;
    case http::HeaderStatus::Empty:
      CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "Error in header value calculation");
      return nullptr;
    case http::HeaderStatus::Found:
      break;
  }
  // The view does not end at a NUL, so strndup copies exactly its length; null when memory runs
  // out.
  return strndup(found.value.data(), found.value.size());
}
