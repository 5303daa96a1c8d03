/*
 * Keeps one saved connection as a malloc'd C record and moves its password between three forms:
 * AES bytes in the record, keyed by a text built from the uid, user name, server and domain;
 * plaintext in a SecretBuffer while in use; and DES hex in the "|"-separated file line. Changes to
 * server, user name or domain decrypt under the old key text and re-encrypt under the new one.
 * Changing the uid after a password is stored changes every key text, so those bytes then read
 * back empty. The last helpers find the password field in a stored line so it can be hidden.
 */
#include "core/profiles/profile.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/profiles/password_protection.h"

const uint64_t sizeof_CVProfile = sizeof(CVProfile);

namespace {

// The user id in key texts: cached by the first profileGetUid, replaced by profileSetUid.
std::atomic<bool> gUidKnown{false};
std::atomic<unsigned> gUid{0};

const char* orEmpty(const char* text) { return text ? text : ""; }

// uid, user name, ".", server, ".", domain: never stored, so it is rebuilt for every use.
SecretBuffer keyText(CVProfile* p) {
  SecretBuffer key;
  if (!p) return key;
  char uid[16];
  snprintf(uid, sizeof uid, "%u", profileGetUid());
  key.append(std::string_view(uid));
  key.append(std::string_view(profileGetUsername(p)));
  key.push_back('.');
  key.append(std::string_view(profileGetServer(p)));
  key.push_back('.');
  key.append(std::string_view(profileGetDomain(p)));
  return key;
}

// The key text of the file form is the profile key text cut to one less than the summed lengths of
// server, domain and user name. Passwords in existing files were stored under exactly this cut.
SecretBuffer fileKeyText(CVProfile* p) {
  SecretBuffer key = keyText(p);
  // With the example above, n = 2 + 4 + 3 = 9, so the 14-character key text is cut to 8
  // characters, "501bob.g". Any n of 1 or less gives an empty key, and min keeps the cut within
  // the text.
  const size_t n = strlen(profileGetServer(p)) + strlen(profileGetDomain(p)) + strlen(profileGetUsername(p));
  key.resize(n <= 1 ? 0 : std::min(n - 1, key.size()));
  return key;
}

void freeEncryptedPassword(CVProfile* p) {
  secureFree(p->encryptedPassword, p->encryptedPasswordLength);
  p->encryptedPassword = nullptr;
  p->encryptedPasswordLength = 0;
}

// Takes the bytes over as the record's password (null or empty: none).
bool storeEncryptedPassword(CVProfile* p, const unsigned char* bytes, size_t length) {
  // The copy is made before the old bytes are freed. A malloc failure then leaves the old password
  // in place, and bytes that point into the record's own buffer are still readable when copied.
  unsigned char* copy = nullptr;
  if (bytes && length) {
    copy = static_cast<unsigned char*>(malloc(length));
    if (!copy) return false;
    memcpy(copy, bytes, length);
  }
  freeEncryptedPassword(p);
  p->encryptedPassword = copy;
  p->encryptedPasswordLength = copy ? length : 0;
  return true;
}

// The key text covers server, user name and domain, so a password has to be carried across the change.
void replaceField(CVProfile* p, char* CVProfile::*field, const char* value) {
  if (!p) return;
  char* copy = nullptr;
  // Duplicating first means a failed strdup leaves both the field and the password untouched. A
  // null value clears the field.
  if (value && !(copy = strdup(value))) return;
  const bool hadPassword = profileHasPassword(p);
  SecretBuffer plain;
  // Decrypting must happen under the old key text, before the field changes. If that decrypt
  // fails, `plain` is empty and the re-set drops the password.
  if (hadPassword) plain = profileGetPlaintextPassword(p);
  secureFreeString(p->*field);
  p->*field = copy;
  if (hadPassword) profileSetPlaintextPassword(p, plain.c_str());
}

// `ok` is only ever set to false, so one flag covers several calls. A null text is not a failure.
MallocPtr<char> dupOrNull(const char* text, bool& ok) {
  if (!text) return nullptr;
  MallocPtr<char> copy(strdup(text));
  if (!copy) ok = false;
  return copy;
}

// Tokens split at `sep`; runs of separators count as one and leading ones are skipped.
std::vector<std::string_view> splitTokens(std::string_view text, char sep) {
  std::vector<std::string_view> tokens;
  size_t pos = 0;
  // Example with '|': "a||b" gives "a" and "b". Empty fields vanish, which is why the file form
  // writes them as "x".
  while (pos < text.size()) {
    pos = text.find_first_not_of(sep, pos);
    if (pos == std::string_view::npos) break;
    size_t end = text.find(sep, pos);
    if (end == std::string_view::npos) end = text.size();
    tokens.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return tokens;
}

// "|" separates the fields; files from before it was introduced use ":".
char profileTextSeparator(std::string_view text) { return text.find('|') != std::string_view::npos ? '|' : ':'; }

}  // namespace

// calloc zeroes every pointer and the length, so a new record reads as empty fields with no
// password.
CVProfile* profileNew() { return static_cast<CVProfile*>(calloc(1, sizeof(CVProfile))); }

void profileFree(CVProfile** p) {
  // A null handle or an already cleared one does nothing, and the handle is nulled so a second
  // call is harmless.
  if (!p || !*p) return;
  CVProfile* profile = *p;
  secureFreeString(profile->serverName);
  secureFreeString(profile->userName);
  secureFreeString(profile->domainName);
  freeEncryptedPassword(profile);
  free(profile);
  *p = nullptr;
}

CVProfile* profileCopy(CVProfile* p) {
  if (!p) return nullptr;
  // ProfilePtr frees the partly built copy on every early return.
  ProfilePtr copy(profileNew());
  if (!copy) return nullptr;
  bool ok = true;
  copy->serverName = dupOrNull(p->serverName, ok).release();
  copy->userName = dupOrNull(p->userName, ok).release();
  copy->domainName = dupOrNull(p->domainName, ok).release();
  if (!ok) return nullptr;
  // The AES bytes are copied as they are. They still decrypt in the copy because its key fields
  // match and the uid is process-wide.
  if (profileHasPassword(p) && !storeEncryptedPassword(copy.get(), p->encryptedPassword, p->encryptedPasswordLength))
    return nullptr;
  return copy.release();
}

// A null record or field reads as "", so the key text and comparisons never see null.
const char* profileGetServer(CVProfile* p) { return p ? orEmpty(p->serverName) : ""; }
const char* profileGetUsername(CVProfile* p) { return p ? orEmpty(p->userName) : ""; }
const char* profileGetDomain(CVProfile* p) { return p ? orEmpty(p->domainName) : ""; }

void profileSetServer(CVProfile* p, const char* value) { replaceField(p, &CVProfile::serverName, value); }
void profileSetUsername(CVProfile* p, const char* value) { replaceField(p, &CVProfile::userName, value); }
void profileSetDomain(CVProfile* p, const char* value) { replaceField(p, &CVProfile::domainName, value); }

void profileSetPlaintextPassword(CVProfile* p, const char* password) {
  if (!p) return;
  if (!password || !*password) {
    freeEncryptedPassword(p);
    return;
  }
  SecretBuffer key = keyText(p);
  std::optional<SecretBuffer> cipher =
      aesEncrypt(password, strlen(password), key.bytes(), static_cast<int>(key.size()), nullptr);
  // On an encryption failure the record ends up with no password rather than keeping the previous
  // one.
  if (!cipher) {
    freeEncryptedPassword(p);
    return;
  }
  (void)storeEncryptedPassword(p, cipher->bytes(), cipher->size());
}

SecretBuffer profileGetPlaintextPassword(CVProfile* p) {
  if (!profileHasPassword(p)) return SecretBuffer();
  SecretBuffer key = keyText(p);
  std::optional<SecretBuffer> plain = aesDecrypt(p->encryptedPassword, p->encryptedPasswordLength, key.bytes(),
                                                 static_cast<int>(key.size()), nullptr);
  // This is empty when the key fields or uid changed since encryption, because the key text no
  // longer matches.
  return plain ? std::move(*plain) : SecretBuffer();
}

void profileSetEncryptedPassword(CVProfile* p, const unsigned char* bytes, size_t length) {
  if (p) (void)storeEncryptedPassword(p, bytes, length);
}

const unsigned char* profileGetEncryptedPassword(CVProfile* p, size_t* length) {
  const bool has = profileHasPassword(p);
  if (length) *length = has ? p->encryptedPasswordLength : 0;
  return has ? p->encryptedPassword : nullptr;
}

bool profileHasPassword(CVProfile* p) { return p && p->encryptedPassword && p->encryptedPasswordLength != 0; }

SecretBuffer profileGetPasswordEncryptionKeyData(CVProfile* p) { return keyText(p); }

unsigned profileGetUid() {
  // The release store of the flag publishes the uid stored before it to any thread whose acquire
  // load sees the flag.
  if (!gUidKnown.load(std::memory_order_acquire)) {
    gUid.store(static_cast<unsigned>(getuid()), std::memory_order_relaxed);
    gUidKnown.store(true, std::memory_order_release);
  }
  return gUid.load(std::memory_order_relaxed);
}

// Once set, getuid is never consulted again.
void profileSetUid(unsigned uid) {
  gUid.store(uid, std::memory_order_relaxed);
  gUidKnown.store(true, std::memory_order_release);
}

bool profilesHaveSameUserDomainServer(CVProfile* a, CVProfile* b) {
  // Two nulls match, and one null matches nothing. The comparison ignores case, and null fields
  // compare as "".
  if (!a || !b) return a == b;
  return strcasecmp(profileGetServer(a), profileGetServer(b)) == 0 &&
         strcasecmp(profileGetUsername(a), profileGetUsername(b)) == 0 &&
         strcasecmp(profileGetDomain(a), profileGetDomain(b)) == 0;
}

MallocPtr<char> profileToString(CVProfile* p) {
  if (!p) return nullptr;
  MallocPtr<char> hex;
  if (profileHasPassword(p)) {
    // The file form is DES under the cut key text, not the record's AES bytes, so the password
    // passes through plaintext here.
    SecretBuffer key = fileKeyText(p);
    SecretBuffer plain = profileGetPlaintextPassword(p);
    hex = DES_encrypt_string(plain.c_str(), key.c_str());
  }
  // Example: server "gw", user "bob", no password or domain, gives "gw|bob|x|x".
  auto field = [](const char* text) { return text && *text ? text : "x"; };
  const char* server = field(p->serverName);
  const char* user = field(p->userName);
  const char* password = field(hex.get());
  const char* domain = field(p->domainName);
  // The first call only measures. The buffer gets length plus one for the terminator.
  int length = snprintf(nullptr, 0, "%s|%s|%s|%s", server, user, password, domain);
  MallocPtr<char> text(length < 0 ? nullptr : static_cast<char*>(malloc(static_cast<size_t>(length) + 1)));
  if (text) snprintf(text.get(), static_cast<size_t>(length) + 1, "%s|%s|%s|%s", server, user, password, domain);
  secureFreeString(hex.release());
  return text;
}

CVProfile* profileFromString(const char* text) {
  if (!text) return nullptr;
  // The copy carries the stored password, so it lives in a buffer that wipes itself.
  SecretBuffer copy{std::string_view(text)};
  // A text with fewer than four tokens gives null. Tokens after the fourth are ignored.
  std::vector<std::string_view> tokens = splitTokens(copy.view(), profileTextSeparator(copy.view()));
  if (tokens.size() < 4) return nullptr;

  ProfilePtr p(profileNew());
  if (!p) return nullptr;
  auto value = [](std::string_view token) -> std::optional<std::string_view> {
    if (token == "x") return std::nullopt;
    return token;
  };
  // The null at index 2 skips the password in the loop. It is decrypted afterwards because
  // fileKeyText needs server, user name and domain already set.
  char* CVProfile::*const fields[] = {&CVProfile::serverName, &CVProfile::userName, nullptr,
                                      &CVProfile::domainName};
  for (size_t i = 0; i < 4; ++i) {
    std::optional<std::string_view> v = value(tokens[i]);
    if (!fields[i] || !v) continue;
    // strndup is used because tokens are views without terminators.
    p.get()->*fields[i] = strndup(v->data(), v->size());
    if (!(p.get()->*fields[i])) return nullptr;
  }
  if (std::optional<std::string_view> hex = value(tokens[2])) {
    SecretBuffer hexText(*hex);
    SecretBuffer key = fileKeyText(p.get());
    // A failed DES decrypt still returns the profile, just without a password. A good one is
    // re-encrypted into the record's AES form.
    std::optional<SecretBuffer> plain = DES_decrypt_string(hexText.c_str(), key.c_str());
    if (plain) profileSetPlaintextPassword(p.get(), plain->c_str());
  }
  return p.release();
}

std::string profileTextForLog(std::string_view text) {
  const char sep = profileTextSeparator(text);
  std::vector<std::string_view> tokens = splitTokens(text, sep);
  // Example: "gw|bob|ab12|corp" becomes "gw|bob|...|corp". The output is rebuilt from tokens, so
  // separator runs come out as one.
  if (tokens.size() > 2 && tokens[2] != "x") tokens[2] = "...";
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += sep;
    out += tokens[i];
  }
  return out;
}

std::string profileTextMasked(std::string_view text, std::string_view mask) {
  const char sep = profileTextSeparator(text);
  // Where the password is, as offsets into `text`: the loader's choice, and the third field counted
  // with a bracketed server as one field.
  std::vector<std::string_view> spans;
  std::vector<std::string_view> tokens = splitTokens(text, sep);
  // Spans are views into `text`, so pointer differences give their offsets.
  if (tokens.size() >= 4 && tokens[2] != "x") spans.push_back(tokens[2]);
  const size_t close = text.starts_with('[') ? text.find(']') : std::string_view::npos;
  if (close != std::string_view::npos) {
    // Example in the ":" form: "[a:b]:bob:ff:corp" splits so that tokens[2] is "bob". After the
    // bracket, the rest yields "bob", "ff", "corp", so "ff" is added too. Comparing data pointers
    // keeps the same span from being added twice.
    std::vector<std::string_view> rest = splitTokens(text.substr(close + 1), sep);
    if (rest.size() >= 3 && rest[1] != "x" && (spans.empty() || spans.front().data() != rest[1].data()))
      spans.push_back(rest[1]);
  }
  // Replacing the later span first keeps the earlier span's offset valid when the mask length
  // differs from the span.
  std::sort(spans.begin(), spans.end(), [](std::string_view a, std::string_view b) { return a.data() > b.data(); });
  std::string out(text);
  for (std::string_view span : spans)
    out.replace(static_cast<size_t>(span.data() - text.data()), span.size(), mask);
  return out;
}
