/*
 * Reports the result of an endpoint check to the appliance and turns its answer into a verdict.
 * getEpcCheckResult builds the query with reportQuery, sends it over a fresh connection, reads the
 * first block of the answer and lets parseVerdictAnswer pull out the verdict and message. Any
 * message is kept in gEpcLastMsg. logEpcFailedDetail reads that buffer later, so it shows the
 * appliance's message when one was stored and otherwise logs each failed literal itself.
 */
#include "core/epc/epc_report.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "core/base/ossl_ptr.h"
#include "core/base/secret_buffer.h"
#include "core/base/unique_fd.h"
#include "core/epc/epc_exchange.h"
#include "core/epc/epc_policy.h"
#include "core/epc/epc_readable.h"
#include "core/epc/epc_text.h"
#include "core/log/cvlog.h"
#include "core/session/http.h"
#include "core/session/tls_channel.h"

char gEpcLastMsg[kEpcLastMsgSize] = {};

namespace {

// Only the first 32 characters of the verdict header's value are compared.
constexpr size_t kMaxVerdict = 32;
constexpr const char* kFailureMarker = "Literal";

// The value after `key` up to the next CR LF; nullopt without a CR LF.
std::optional<std::string_view> valueAfter(std::string_view block, std::string_view key) {
  // Only the first occurrence of `key` counts; if no CR LF follows it, later occurrences are not
  // tried.
  const size_t at = block.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + key.size();
  const size_t end = block.find("\r\n", start);
  if (end == std::string_view::npos) return std::nullopt;
  return block.substr(start, end - start);
}

std::string urlEncoded(const char* text) {
  MallocPtr<char> encoded(EncodeURL(text ? text : ""));
  return encoded ? std::string(encoded.get()) : std::string();
}

void logFailedLiterals(const char* list, int deny) {
  if (!list) return;
  const std::string_view text(list);
  // Each piece runs from a marker up to the next unescaped ';', or the closing ']' for the last
  // one; "[Literal:a;Literal:b]" yields "Literal:a" and then "Literal:b".
  for (size_t at = text.find(kFailureMarker); at != std::string_view::npos; at = text.find(kFailureMarker, at)) {
    size_t end = epc::findUnescaped(text, ';', at);
    if (end == std::string_view::npos) end = epc::findUnescaped(text, ']', at);
    // A marker with neither terminator after it ends the walk, so that piece and anything after it
    // are not logged.
    if (end == std::string_view::npos) return;
    const std::string piece(text.substr(at, end - at));
    // gEpcLogDetail picks the detailed or the simple text; a literal of no known category gives
    // null and is skipped.
    if (MallocPtr<char> readable = EPCGetReadableString(piece.c_str(), deny, gEpcLogDetail))
      CVLOG(CVLOG_WARN, CVLOG_EPC, "EPC: %s", readable.get());
    at = end;
  }
}

}  // namespace

namespace epc {

std::string reportQuery(const char* allowFailures, const char* denyFailures) {
  // Any marker in either list marks the check as failed; a null list counts as having none and is
  // encoded as an empty text.
  const bool failed = (allowFailures && strstr(allowFailures, kFailureMarker)) ||
                      (denyFailures && strstr(denyFailures, kFailureMarker));
  return std::string(failed ? "checkfailed=true&logoutneeded=true" : "checkfailed=false&logoutneeded=false") +
         "&epcdeny=" + urlEncoded(denyFailures) + "&epcallow=" + urlEncoded(allowFailures);
}

VerdictAnswer parseVerdictAnswer(std::string_view block) {
  VerdictAnswer answer;
  // The message is cut to 1023 characters so that it fits gEpcLastMsg with its terminator.
  if (auto message = valueAfter(block, "X-ZN-epcmsg: ")) answer.message.emplace(message->substr(0, kEpcLastMsgSize - 1));
  if (auto verdict = valueAfter(block, "X-ZN-epcret: ")) {
    const std::string_view word = verdict->substr(0, kMaxVerdict);
    // A header with an unrecognised word gives EPC_VERDICT_UNKNOWN; with no header at all the
    // verdict keeps its default of pass.
    answer.verdict = word == "pass"         ? EPC_VERDICT_PASS
                     : word == "block"      ? EPC_VERDICT_BLOCK
                     : word == "quarantine" ? EPC_VERDICT_QUARANTINE
                                            : EPC_VERDICT_UNKNOWN;
  }
  return answer;
}

}  // namespace epc

int getEpcCheckResult(SSL_CTX* ctx, const char* host, const SessionToken& token,
                      const char* allowFailures, const char* denyFailures, int timeoutSeconds) {
  std::string destination = host ? host : "";
  SslConnPtr conn = epc::openConnection(ctx, destination, __func__, __LINE__);
  if (!conn) return EPC_VERDICT_BLOCK;
  if (!epc::sendCookieRequest(conn.get(), "/cgi-bin/epcs?" + epc::reportQuery(allowFailures, denyFailures),
                              destination, token)) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "can't write to remote site");
    return EPC_VERDICT_BLOCK;
  }
  // An appliance that keeps silent has nothing against this host.
  if (!awaitAnswer(conn.get(), timeoutSeconds)) return EPC_VERDICT_PASS;
  SecretBuffer block;
  if (!epc::readFirstBlock(conn.get(), block)) {
    CVLOG(CVLOG_ERROR, CVLOG_AUTH, "failed to read response to the EPC check result");
    return EPC_VERDICT_BLOCK;
  }
  const epc::VerdictAnswer answer = epc::parseVerdictAnswer(block.view());
  // Without a message header, gEpcLastMsg keeps whatever it held before this call.
  if (answer.message) snprintf(gEpcLastMsg, sizeof gEpcLastMsg, "%s", answer.message->c_str());
  return answer.verdict;
}

void logEpcFailedDetail(const char* allowFailures, const char* denyFailures, int priority) {
  // A stored appliance message replaces the per-literal lines entirely.
  if (gEpcLastMsg[0] != '\0') {
    cvlogUser(priority, CVLOG_GENERAL, "EPC: %s", gEpcLastMsg);
    return;
  }
  // Allow-list literals are rendered as allow conditions (0) and deny-list ones as deny conditions
  // (1).
  logFailedLiterals(allowFailures, 0);
  logFailedLiterals(denyFailures, 1);
}
