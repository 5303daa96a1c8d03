// Device registration: at the end of a login whose answers asked for it ("X-ZN-pda: pdarequired"),
// the client describes the host to the appliance. A device the appliance already knows is approved
// or not; one it has not seen ("new") is registered only when the user accepts the appliance's
// statement, asked through the front end (FrontEnd::acceptDeviceRegistration).
//
// Both exchanges POST to /cgi-bin/registerDevice with the session cookie, on a fresh checked
// connection, and read the device state from "X-ZN-pda:" (approved, new, anything else: not
// approved), the password headers and the statement.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/secret_buffer.h"
#include "core/session/session_token.h"

// Registers the host: 1 approved, 3 not. `messageOut` (may be null) receives the appliance's
// statement, when it sent one and the device was not asked about.
int handle_pda_registration(SSL_CTX* ctx, char* destination, const SessionToken& token, int timeout,
                            SecretBuffer* messageOut);

// Sends the user's decision on the statement (`accepted` non-zero: "accept", else "reject"): 1 when
// the appliance then approves the device, 3 otherwise, with its statement in `messageOut`.
int handle_pda_user_action(SSL_CTX* ctx, char* destination, const SessionToken& token, int timeout,
                           int accepted, SecretBuffer* messageOut);

namespace device_registration_internal {

// The statement in a registration answer: the text after "pdaStatement=" (found anywhere) up to the
// next CR LF, or to the end of the answer when none follows. Nullopt when there is none.
[[nodiscard]] std::optional<std::string_view> findStatement(std::string_view answer);

// The registration body: "pdaAction=register&pdajson=" followed by the host description
// Base64-encoded and then URL-encoded. Nullopt when an encoding fails.
[[nodiscard]] std::optional<std::string> registrationBody(const char* description);

}  // namespace device_registration_internal
