// One saved connection: appliance, user name, domain and, optionally, the password.
//
// The record keeps its C layout because the Java bridge sizes it (sizeof_CVProfile). The password is
// never held in the clear: in memory it is AES-encrypted under the profile key text (the user id,
// the user name, the server and the domain), so changing any of those re-encrypts it; in the
// profiles file it is DES-encrypted and hex-encoded (profileToString / profileFromString).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/unique_fd.h"
#include "core/base/secret_buffer.h"

struct CVProfile {
  char* serverName;                   // as the user gave it: may carry ":port" or "[IPv6]"
  char* userName;
  unsigned char* encryptedPassword;   // AES under the profile key text
  size_t encryptedPasswordLength;     // 0 without password
  char* domainName;
};

extern const uint64_t sizeof_CVProfile;

// Heap record from profileNew / profileCopy / profileFromString; null fields read as "".
CVProfile* profileNew();
void profileFree(CVProfile** p);
CVProfile* profileCopy(CVProfile* p);

// profileFree for an owner, which holds the pointer itself.
inline void profileRelease(CVProfile* p) { profileFree(&p); }
using ProfilePtr = std::unique_ptr<CVProfile, CDeleter<profileRelease>>;

const char* profileGetServer(CVProfile* p);
const char* profileGetUsername(CVProfile* p);
const char* profileGetDomain(CVProfile* p);
// These change the key text, so a stored password is re-encrypted under the new one.
void profileSetServer(CVProfile* p, const char* value);
void profileSetUsername(CVProfile* p, const char* value);
void profileSetDomain(CVProfile* p, const char* value);

// Null or "" leaves the profile without password.
void profileSetPlaintextPassword(CVProfile* p, const char* password);
// The plain password; empty when there is none or it does not decrypt.
[[nodiscard]] SecretBuffer profileGetPlaintextPassword(CVProfile* p);
void profileSetEncryptedPassword(CVProfile* p, const unsigned char* bytes, size_t length);
// The record's own bytes (not a copy), or null and 0.
const unsigned char* profileGetEncryptedPassword(CVProfile* p, size_t* length);
bool profileHasPassword(CVProfile* p);

// The profile key text: uid, user name, ".", server, ".", domain.
[[nodiscard]] SecretBuffer profileGetPasswordEncryptionKeyData(CVProfile* p);
// The user id in key texts: the real uid, cached on first use, unless replaced.
unsigned profileGetUid();
void profileSetUid(unsigned uid);

bool profilesHaveSameUserDomainServer(CVProfile* a, CVProfile* b);

// "server|user|password|domain", empty fields as "x", the password DES-encrypted in hex.
MallocPtr<char> profileToString(CVProfile* p);
// Reads the form above, or the older one with ":" separators; null for a null or short text.
CVProfile* profileFromString(const char* text);
// A stored line fit for the log: the password field, when there is one, reads "...".
std::string profileTextForLog(std::string_view text);
// A stored line (either form) with its saved password replaced by `mask` and everything else as it
// stands: the field profileFromString would decrypt, and also the third field when the server is a
// bracketed IPv6 address whose colons the older ":" form splits.
std::string profileTextMasked(std::string_view text, std::string_view mask);
