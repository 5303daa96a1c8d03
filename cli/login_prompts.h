// The questions the login asks on the terminal once the credentials are given: the second factors,
// the device-registration statement and the password-change offer.
//
// Each question that shows an appliance message prints it first (control characters masked), also
// when it asks again. Secret answers are read without echo (EchoOff) and followed by a line feed,
// since the user's Enter was not echoed; the reply to a system PIN is read with echo, because the
// user copies the PIN the appliance offered. A question that gets no answer because input ended or
// a signal cancelled it says so and gives false: nothing asks again forever on a closed input.
#pragma once


#include "core/base/front_end.h"
#include "core/base/secret_buffer.h"

// The message, then "One Time Password: ". The answer is taken as typed, also when empty.
[[nodiscard]] bool promptForOneTimePassword(const char* message, SecretBuffer& answer);
// The message, then a new PIN typed twice until both are the same and not empty.
[[nodiscard]] bool promptForNewPin(const char* message, SecretBuffer& pin);
// The message (which carries the offered PIN), then "Enter reply: " with echo until not empty.
[[nodiscard]] bool promptForSystemPinReply(const char* message, SecretBuffer& reply);
// The message, then "Enter next token: " until not empty.
[[nodiscard]] bool promptForNextToken(const char* message, SecretBuffer& code);
// The message (the challenge), then "Enter reply: " until not empty.
[[nodiscard]] bool promptForChallengeReply(const char* message, SecretBuffer& reply);

// The appliance's statement for a device it has not seen: true when the user accepts it. End of
// input rejects.
[[nodiscard]] bool promptForDeviceStatement(const char* statement);

// Offers to change the password and, when the user wants to, asks for the current and the new one
// (twice) and hands them to `change` (the core's exchange with the appliance), until it succeeds.
// True when the password was changed; false when the user declined, input ended or no connection
// was accepted.
[[nodiscard]] bool promptForPasswordChange(const FrontEnd::PasswordChange& change);
