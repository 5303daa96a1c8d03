// The per-user store ~/.corvantis: saved profiles, preferences, permanently trusted server
// certificates and log thresholds.
//
// The lists live in this process between a load and the next load or free; every save rewrites the
// whole file from them. The file holds protected passwords and trust decisions, so it is kept
// readable by its owner only and is replaced in one rename: a failed save leaves the previous file.
// It lives in the home directory of the user the client acts for and belongs to that user, also when
// the client runs as root through sudo (see core/base/user_files.h).
#pragma once

#include <string>
#include <string_view>

#include "core/profiles/profile.h"

inline constexpr int kTrustedCertNameSize = 128;

// One destination whose certificate the user chose to trust always.
struct TrustedCert {
  char name[kTrustedCertNameSize];  // destination without port, at most 127 characters
  char* certificate;                // heap text "DIGEST[AA:BB:...]" from the certificate check
};

// Reads the store. The returned array is null-terminated and owned here (valid until the next load,
// save or free); null, with *count untouched, when the file cannot be opened.
CVProfile** loadProfiles(int* count);
// Rewrites the store; defaultProfile (may be null) is added first and written as the first profile.
bool saveProfiles(CVProfile* defaultProfile);
// Adds a private copy; an entry with the same server, user name and domain is replaced in place.
void addProfile(CVProfile* profile);
void freeProfiles();
// Deletes the file and forgets both lists; 0 when no file is left, -1 when it could not be deleted.
int deleteAllSavedProfiles();

// With copy, the record is copied; without, the list takes over `record` (malloc'd, with a malloc'd
// certificate text). A name already listed (ignoring case) only takes over the certificate text.
void addTrustedCert(TrustedCert* record, bool copy);
// Remembers that `certificate` is trusted for the destination's host, whatever the port.
void SetTrustedCert(const char* destination, const char* certificate);
// True when the destination's host has a trusted entry with exactly this certificate text.
bool IsDestTrusted(const char* destination, const char* certificate);

// The text of a store file fit for a diagnostic report: every saved password replaced by "********",
// in the "|" form and in the older ":" form the loader still reads, everything else unchanged. (A
// stored password is reversible with data from the same file.)
[[nodiscard]] std::string profileStoreTextMasked(std::string_view text);

namespace profile_store_internal {
// "%s/.corvantis" under HOME; empty when HOME is unset or the path would not fit in 127 characters.
std::string storePath();
// The destination as the trust list names it: host without ":port" ("[v6]:443" keeps "[v6]"; a bare
// IPv6 address has no port).
std::string_view destinationWithoutPort(std::string_view destination);
// The number of trusted-certificate entries.
int trustedCertCount();
// Entry `index` of the trusted certificates (0 <= index < trustedCertCount()), or null.
const TrustedCert* trustedCert(int index);
// The profile list as it stands, null-terminated and owned here, without reading the file.
CVProfile** profileList();
}  // namespace profile_store_internal
