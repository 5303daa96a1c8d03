/*
 * Registers this device with the appliance over connections from openCheckedConnection.
 * handle_pda_registration sends the host description from getOsInfo, base64- then URL-encoded, to
 * /cgi-bin/registerDevice with the session cookie. It reads the state from the X-ZN-pda header and
 * an optional pdaStatement from the body. A "new" state makes the front end ask the user, and
 * handle_pda_user_action then posts the accept or reject answer on a new connection. Only the
 * state "approved" yields 1; everything else yields 3.
 */
#include "core/session/device_registration.h"

#include <cstdio>
#include <cstring>

#include "core/base/front_end.h"
#include "core/base/unique_fd.h"
#include "core/client/os_info.h"
#include "core/client/text_utils.h"
#include "core/log/cvlog.h"
#include "core/session/http.h"
#include "core/session/login_answer.h"
#include "core/session/session_exchange.h"

namespace {

// Every failure, refusal and unknown state returns this same value, so callers cannot tell a lost
// connection from a rejection.
constexpr int kNotApproved = 3;
constexpr size_t kPdaStateSize = 128;

// The host description the appliance keeps for the device, with the facts the endpoint agent
// reports (empty when there is no agent).
bool describeHost(std::string& description) {
  MallocPtr<char> info;
  if (getOsInfo(&info) != 1 || !info) return false;
  description = info.get();
  return true;
}

struct DeviceAnswer {
  char state[kPdaStateSize] = {};
  std::optional<std::string> statement;
};

DeviceAnswer readDeviceAnswer(const HttpRes* res) {
  DeviceAnswer answer;
  httpResGetHeaderStr(res, "X-ZN-pda:", answer.state, sizeof answer.state);
  readPasswordHeaders(res, true);
  if (std::optional<std::string_view> statement =
          device_registration_internal::findStatement(httpResGetContent(res)))
    answer.statement.emplace(*statement);
  return answer;
}

// POSTs `body` with the session cookie on `conn`; the answer, or nullopt.
std::optional<DeviceAnswer> post(SSL* conn, const char* destination, const SessionToken& token,
                                 int timeout, const char* body) {
  HttpReqPtr req(httpReqNew("POST", destination, "/cgi-bin/registerDevice", nullptr, body));
  if (!req || !addSessionCookie(req.get(), token)) return std::nullopt;
  HttpResPtr res(httpReqSend(req.get(), conn, timeout));
  if (!res) return std::nullopt;
  return readDeviceAnswer(res.get());
}

bool isApproved(const DeviceAnswer& answer) { return strcmp(answer.state, "approved") == 0; }

// Does nothing when there is no statement or no output buffer.
void handOut(std::optional<std::string>& statement, SecretBuffer* messageOut) {
  if (statement && messageOut) messageOut->assign(*statement);
}

}  // namespace

namespace device_registration_internal {

std::optional<std::string_view> findStatement(std::string_view answer) {
  constexpr std::string_view kKey = "pdaStatement=";
  const size_t at = answer.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  // The statement runs from after the key to the first CRLF, or to the end when there is none:
  // "a=1&pdaStatement=Read this\r\nb=2" gives "Read this".
  std::string_view statement = answer.substr(at + kKey.size());
  return statement.substr(0, statement.find("\r\n"));
}

std::optional<std::string> registrationBody(const char* description) {
  MallocPtr<char> base64 = EncodeBase64String(description);
  // Base64 output may hold '+', '/' and '=', which have meaning in a form body, hence the URL
  // encoding; a failure at either step gives nullopt.
  MallocPtr<char> encoded(base64 ? EncodeURL(base64.get()) : nullptr);
  if (!encoded) return std::nullopt;
  return std::string("pdaAction=register&pdajson=") + encoded.get();
}

}  // namespace device_registration_internal

int handle_pda_registration(SSL_CTX* ctx, char* destination, const SessionToken& token, int timeout,
                            SecretBuffer* messageOut) {
  CVLOG(CVLOG_INFO, CVLOG_AUTH, "Do device authentization...");
  SslConnPtr conn = openCheckedConnection(ctx, destination);
  if (!conn) return kNotApproved;
  std::string description;
  if (!describeHost(description)) {
    CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "Failed to get OS information");
    return kNotApproved;
  }
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:PDA information:%s", __func__, description.c_str());
  std::optional<std::string> body = device_registration_internal::registrationBody(description.c_str());
  std::optional<DeviceAnswer> answer =
      body ? post(conn.get(), destination, token, timeout, body->c_str()) : std::nullopt;
  if (!answer) return kNotApproved;
  CVLOG(CVLOG_DEBUG, CVLOG_AUTH, "%s:PDA status:%s", __func__, answer->state);

  if (strcmp(answer->state, "new") == 0) {
    // The connection is closed before the user is asked, and the answer goes out on a fresh one,
    // so no connection is held open while the user decides.
    conn.reset();
    const bool accepted = frontEnd().acceptDeviceRegistration(answer->statement ? answer->statement->c_str() : "");
    return handle_pda_user_action(ctx, destination, token, timeout, accepted ? 1 : 0, messageOut) == 1
               ? 1
               : kNotApproved;
  }
  // For any state other than "new", the statement reaches the caller whether or not the device is
  // approved.
  handOut(answer->statement, messageOut);
  return isApproved(*answer) ? 1 : kNotApproved;
}

int handle_pda_user_action(SSL_CTX* ctx, char* destination, const SessionToken& token, int timeout,
                           int accepted, SecretBuffer* messageOut) {
  SslConnPtr conn = openCheckedConnection(ctx, destination);
  if (!conn) return kNotApproved;
  std::optional<DeviceAnswer> answer = post(conn.get(), destination, token, timeout,
                                            accepted ? "pdaResult=accept" : "pdaResult=reject");
  conn.reset();
  if (!answer) return kNotApproved;
  if (isApproved(*answer)) return 1;
  // Unlike the registration path, an approved answer hands out no statement.
  handOut(answer->statement, messageOut);
  return kNotApproved;
}
