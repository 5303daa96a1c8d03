// The raw GET requests that carry the session cookie and are written in one piece: script and
// agent downloads, the EPC version query and the EPC report.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/base/secret_buffer.h"
#include "core/session/session_token.h"

// "GET <target> HTTP/1.0" with the system's Accept, Accept-Language, User-Agent and Host lines and
// the line "Cookie: swap=<value>;" (the cookie form of `token`), ended by a blank
// line. Nullopt when the token cannot be read. The plain cookie never outlives the call.
[[nodiscard]] std::optional<SecretBuffer> cookieGetRequest(std::string_view target, const char* destination,
                                                           const SessionToken& token);
