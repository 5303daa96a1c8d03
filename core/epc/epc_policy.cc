/*
 * Fetches the appliance's endpoint-control policy over its own TLS connection and keeps it in
 * process-wide globals. getEpcProfiles clears the state, then sends a GET with the session cookie.
 * On a non-empty answer it runs parsePolicy over the raw answer and storePolicy to replace the
 * globals. The allow and deny lists are malloc'd copies, freed by replaceList when a policy is
 * stored and by epcFreeProfiles.
 */
#include "core/epc/epc_policy.h"

#include <cstdlib>
#include <cstring>

#include "core/base/ossl_ptr.h"
#include "core/epc/epc_exchange.h"
#include "core/epc/epc_literals.h"
#include "core/log/cvlog.h"
#include "core/session/http.h"
#include "core/session/session_exchange.h"

char* gEpcAllowProfiles = nullptr;
char* gEpcDenyProfiles = nullptr;
int gEpcRecurringMode = 0;
int gEpcRecurringPeriod = 0;
int gEpcShowCustomMsg = 0;
int gEpcLogDetail = 0;

namespace {

constexpr const char* kPolicyTarget = "/cgi-bin/sslvpnclient?getepcprofiles=true";

// Only a header whose lookup reports Found gives a value; any other lookup status counts as
// absent.
std::optional<std::string_view> headerValue(std::string_view answer, std::string_view name) {
  const http::HeaderLookup found = http::findHeader(answer, name);
  if (found.status != http::HeaderStatus::Found) return std::nullopt;
  return found.value;
}

// A number from at most the first four characters of the value, read the way atoi reads.
int headerNumber(std::string_view answer, std::string_view name) {
  const auto value = headerValue(answer, name);
  // Only four characters are read, so "1440" gives 1440 while "12345" gives 1234. A non-numeric
  // value gives 0, and so does a missing header.
  return value ? atoi(std::string(value->substr(0, 4)).c_str()) : 0;
}

void replaceList(char*& list, const std::optional<std::string>& value) {
  free(list);
  // An absent value leaves the list null rather than an empty string. A copy that fails for lack
  // of memory also leaves it null.
  list = value ? epc::mallocCopy(*value).release() : nullptr;
}

}  // namespace

namespace epc {

Policy parsePolicy(std::string_view answer) {
  Policy p;
  if (auto allow = headerValue(answer, "X-ZN-sslvpnnac-allow:")) p.allow.emplace(*allow);
  if (auto deny = headerValue(answer, "X-ZN-sslvpnnac-deny:")) p.deny.emplace(*deny);
  p.recurringMode = headerNumber(answer, "X-ZN-recurring-mode:");
  p.recurringPeriod = headerNumber(answer, "X-ZN-recurring-period:");
  p.logDetail = headerNumber(answer, "X-ZN-log-detail-message:");
  p.showCustomMsg = headerNumber(answer, "X-ZN-show-custom-message:");
  return p;
}

void storePolicy(const Policy& policy) {
  replaceList(gEpcAllowProfiles, policy.allow);
  replaceList(gEpcDenyProfiles, policy.deny);
  gEpcRecurringMode = policy.recurringMode;
  gEpcRecurringPeriod = policy.recurringPeriod;
  gEpcLogDetail = policy.logDetail;
  gEpcShowCustomMsg = policy.showCustomMsg;
}

}  // namespace epc

void epcFreeProfiles() {
  free(gEpcAllowProfiles);
  gEpcAllowProfiles = nullptr;
  free(gEpcDenyProfiles);
  gEpcDenyProfiles = nullptr;
}

int getEpcProfiles(SSL_CTX* ctx, const char* host, const SessionToken& token, int timeoutSeconds) {
  // Reset first, so any failure below leaves no list or setting from an earlier fetch.
  epc::storePolicy({});
  std::string destination = host ? host : "";
  SslConnPtr conn = epc::openConnection(ctx, destination, __func__, __LINE__);
  if (!conn) return 1;

  HttpReqPtr req(httpReqNew("GET", destination.c_str(), kPolicyTarget, nullptr, nullptr));
  // Without a cookie the request is not sent at all, which then takes the no-answer path.
  const bool requestReady = req && addSessionCookie(req.get(), token);
  HttpResPtr res(requestReady ? httpReqSend(req.get(), conn.get(), timeoutSeconds) : nullptr);
  // The request is released once the answer is in, before the answer is examined.
  req.reset();
  // No request or no answer: nothing to check locally; the appliance still gets the report.
  if (!res) return 0;
  // An answer that arrived but carries no bytes is the only case here that reports failure after
  // the connection opened.
  if (res->length() == 0) {
    CVLOG(CVLOG_ERROR, CVLOG_EPC, "EPC: failed to retrieve epc profile");
    return 1;
  }

  // The whole raw answer in res->content is parsed, since the policy travels in its headers.
  epc::storePolicy(epc::parsePolicy(res->content.view()));
  CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:EPC recurring mode: %s", __func__, gEpcRecurringMode ? "true" : "false");
  CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:EPC recurring interval: %d", __func__, gEpcRecurringPeriod);
  CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:sslvpn-allow: %s", __func__, gEpcAllowProfiles ? gEpcAllowProfiles : "");
  CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:sslvpn-deny: %s", __func__, gEpcDenyProfiles ? gEpcDenyProfiles : "");
  CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:X-ZN-log-detail-message: %d", __func__, gEpcLogDetail);
  CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:X-ZN-show-custom-message: %d", __func__, gEpcShowCustomMsg);
  return 0;
}
