// SHA-256 fingerprints of server certificates: what the user compares with the one the
// administrator gave, and what a run may be told to trust.
#pragma once

#include <openssl/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

using Sha256Fingerprint = std::array<unsigned char, 32>;

// The SHA-256 digest of the certificate's DER encoding; nullopt when it cannot be computed.
[[nodiscard]] std::optional<Sha256Fingerprint> certificateSha256(const X509* certificate);

// "AB:CD:...": upper-case byte pairs joined by ":", the way fingerprints are shown.
[[nodiscard]] std::string fingerprintText(const Sha256Fingerprint& fingerprint);
// "abcd...": 64 lower-case hexadecimal digits, the way a command line takes one.
[[nodiscard]] std::string fingerprintHex(const Sha256Fingerprint& fingerprint);
// Either form above, in any letter case (colons anywhere are skipped); nullopt unless exactly 64
// hexadecimal digits remain.
[[nodiscard]] std::optional<Sha256Fingerprint> parseFingerprint(std::string_view text);
