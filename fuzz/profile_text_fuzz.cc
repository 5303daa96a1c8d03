// The one-line text form of a saved profile ("server|user|password|domain", or the older form with
// ":"), as read from a profiles file any program may have written, and as written back.
//
// Properties:
//  - any text reads as a model of the form says: null below four fields, "x" for an empty field,
//    the password decrypted under the file key text (the user id, user name, ".", server, ".",
//    domain, cut to one less than the three fields' total length);
//  - whatever reads writes a text that reads back to the same fields and password;
//  - profiles made from any fields (without the separator) write the documented form and read back
//    the same, and changing a field keeps the password;
//  - the text for the log never shows the stored password.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/profiles/password_protection.h"
#include "core/profiles/profile.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/models.h"

namespace {

using namespace fuzzmodel;

struct Fields {
  std::string server, user, password, domain;
  bool operator==(const Fields&) const = default;
};

std::string showFields(const Fields& f) {
  return fuzzsupport::show(f.server) + "|" + fuzzsupport::show(f.user) + "|" + fuzzsupport::show(f.password) + "|" +
         fuzzsupport::show(f.domain);
}

Fields fieldsOf(CVProfile* p) {
  return {profileGetServer(p), profileGetUsername(p), std::string(profileGetPlaintextPassword(p).view()),
          profileGetDomain(p)};
}

std::string fileKey(unsigned uid, const Fields& f) {
  const size_t n = f.server.size() + f.domain.size() + f.user.size();
  if (n <= 1) return "";
  return cut(std::to_string(uid) + f.user + "." + f.server + "." + f.domain, n - 1);
}

std::optional<Fields> modelRead(const std::string& text, unsigned uid) {
  const char sep = text.find('|') != std::string::npos ? '|' : ':';
  std::vector<std::string> tokens;
  std::string token;
  for (char c : text + sep) {
    if (c != sep) {
      token += c;
    } else if (!token.empty()) {
      tokens.push_back(token);
      token.clear();
    }
  }
  if (tokens.size() < 4) return std::nullopt;
  auto value = [](const std::string& t) { return t == "x" ? std::string() : t; };
  Fields f{value(tokens[0]), value(tokens[1]), "", value(tokens[3])};
  if (tokens[2] != "x") {
    const std::optional<SecretBuffer> plain = DES_decrypt_string(tokens[2].c_str(), fileKey(uid, f).c_str());
    if (plain) f.password = plain->c_str();
  }
  return f;
}

void checkRoundTrip(CVProfile* p, const Fields& want) {
  MallocPtr<char> text = profileToString(p);
  FUZZ_CHECK(text != nullptr);
  ProfilePtr again(profileFromString(text.get()));
  FUZZ_CHECK(again != nullptr);
  const Fields got = fieldsOf(again.get());
  if (!(got == want)) fuzzsupport::fail("round trip", __FILE__, __LINE__, showFields(got) + " vs " + showFields(want));
  // The log form hides the stored password.
  const std::string logged = profileTextForLog(text.get());
  const std::string stored(text.get());
  if (profileHasPassword(p)) {
    const size_t first = stored.find('|'), second = stored.find('|', first + 1), third = stored.find('|', second + 1);
    FUZZ_CHECK_EQ(logged, stored.substr(0, second + 1) + "..." + stored.substr(third));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const unsigned uid = in.ConsumeIntegralInRange<unsigned>(0, 70000);
  profileSetUid(uid);

  if (in.ConsumeBool()) {
    // Any line of a profiles file.
    std::string text = in.ConsumeRemainingBytesAsString();
    text = text.substr(0, text.find('\0'));
    ProfilePtr p(profileFromString(text.c_str()));
    const std::optional<Fields> want = modelRead(text, uid);
    FUZZ_CHECK_EQ(p != nullptr, want.has_value());
    if (!p) return 0;
    const Fields got = fieldsOf(p.get());
    if (!(got == *want)) fuzzsupport::fail("read", __FILE__, __LINE__, showFields(got) + " vs " + showFields(*want));
    FUZZ_CHECK_EQ(profileHasPassword(p.get()), !want->password.empty());
    checkRoundTrip(p.get(), *want);
    return 0;
  }

  // A profile made field by field. The form cannot carry the separator, a NUL or a field that is
  // exactly "x" (which reads as empty); such fields are left out here.
  auto field = [&] {
    std::string s = in.ConsumeRandomLengthString(80);
    std::erase_if(s, [](char c) { return c == '|' || c == '\0'; });
    return s == "x" ? std::string() : s;
  };
  Fields f{field(), field(), field(), field()};
  ProfilePtr p(profileNew());
  FUZZ_CHECK(p != nullptr);
  profileSetServer(p.get(), f.server.c_str());
  profileSetUsername(p.get(), f.user.c_str());
  profileSetPlaintextPassword(p.get(), f.password.c_str());
  profileSetDomain(p.get(), f.domain.c_str());
  FUZZ_CHECK(fieldsOf(p.get()) == f);

  MallocPtr<char> text = profileToString(p.get());
  FUZZ_CHECK(text != nullptr);
  auto orX = [](const std::string& s) { return s.empty() ? std::string("x") : s; };
  const std::string stored(text.get());
  const std::string head = orX(f.server) + "|" + orX(f.user) + "|";
  FUZZ_CHECK(stored.starts_with(head) && stored.ends_with("|" + orX(f.domain)));
  const std::string hex = stored.substr(head.size(), stored.size() - head.size() - orX(f.domain).size() - 1);
  if (f.password.empty()) {
    FUZZ_CHECK_EQ(hex, std::string("x"));
  } else {
    FUZZ_CHECK_EQ(hex.size(), (f.password.size() + 7) / 8 * 16);
    const std::optional<SecretBuffer> plain = DES_decrypt_string(hex.c_str(), fileKey(uid, f).c_str());
    FUZZ_CHECK(plain && std::string(plain->view()) == f.password);
  }
  checkRoundTrip(p.get(), f);

  // Another domain: the password is encrypted anew under the new key text and stays the same.
  const std::string domain = field();
  profileSetDomain(p.get(), domain.c_str());
  f.domain = domain;
  FUZZ_CHECK(fieldsOf(p.get()) == f);
  return 0;
}
