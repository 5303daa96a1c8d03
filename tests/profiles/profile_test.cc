/*
 * Tests a single profile record: getters that tolerate null and unset fields, a password held only
 * in encrypted form under key text built from the uid, user, server and domain, re-encryption when
 * any of those fields changes, copying, case-insensitive identity, and the "|" line form the store
 * reads and writes. profileSetUid sets process-wide state that feeds the key, so tests that
 * compare encrypted text set it before making profiles.
 */
#include "core/profiles/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

ProfilePtr makeProfile(const char* server, const char* user, const char* domain, const char* password = nullptr) {
  ProfilePtr p(profileNew());
  profileSetServer(p.get(), server);
  profileSetUsername(p.get(), user);
  profileSetDomain(p.get(), domain);
  profileSetPlaintextPassword(p.get(), password);
  return p;
}

// Copies the view of the returned secret into a std::string for comparison.
std::string plainPassword(CVProfile* p) { return std::string(profileGetPlaintextPassword(p).view()); }

// A profile with no password yields an empty vector rather than a null pointer.
std::vector<unsigned char> encryptedBytes(CVProfile* p) {
  size_t length = 0;
  const unsigned char* bytes = profileGetEncryptedPassword(p, &length);
  return bytes ? std::vector<unsigned char>(bytes, bytes + length) : std::vector<unsigned char>();
}

// "<null>" marks a failed conversion, distinct from an empty line.
std::string toString(CVProfile* p) {
  MallocPtr<char> s = profileToString(p);
  return s ? s.get() : "<null>";
}

// A null profile and unset fields both read as "", and asking for the encrypted password of a
// profile without one returns null and resets the length from 7 to 0.
TEST(ProfileRecord, UnsetFieldsReadAsEmpty) {
  EXPECT_STREQ(profileGetServer(nullptr), "");
  ProfilePtr p(profileNew());
  ASSERT_TRUE(p);
  EXPECT_STREQ(profileGetServer(p.get()), "");
  EXPECT_STREQ(profileGetUsername(p.get()), "");
  EXPECT_STREQ(profileGetDomain(p.get()), "");
  EXPECT_FALSE(profileHasPassword(p.get()));
  EXPECT_EQ(plainPassword(p.get()), "");
  size_t length = 7;
  EXPECT_EQ(profileGetEncryptedPassword(p.get(), &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(sizeof_CVProfile, sizeof(CVProfile));

  // profileFree takes the address of the pointer and sets it to null, so calling it again on the
  // same variable does nothing.
  CVProfile* raw = p.release();
  profileFree(&raw);
  EXPECT_EQ(raw, nullptr);
  profileFree(&raw);  // a second free is harmless
}

TEST(ProfileRecord, PasswordIsHeldEncryptedUnderTheKeyText) {
  profileSetUid(1000);
  auto p = makeProfile("10.0.0.1", "alice", "LocalDomain", "s3cret");
  EXPECT_TRUE(profileHasPassword(p.get()));
  EXPECT_EQ(plainPassword(p.get()), "s3cret");
  std::vector<unsigned char> bytes = encryptedBytes(p.get());
  EXPECT_EQ(bytes.size() % 16, 0u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("s3cret"), std::string::npos);
  EXPECT_EQ(std::string(profileGetPasswordEncryptionKeyData(p.get()).view()), "1000alice.10.0.0.1.LocalDomain");

  // Setting an empty password clears it rather than storing an encrypted empty string.
  profileSetPlaintextPassword(p.get(), "");
  EXPECT_FALSE(profileHasPassword(p.get()));
}

// Each setter changes the key text, so the password is decrypted under the old key and encrypted
// under the new one: the plaintext survives while the stored bytes differ.
TEST(ProfileRecord, SettersReencryptAndKeepThePassword) {
  struct Case {
    const char* name;
    void (*set)(CVProfile*, const char*);
    const char* value;
  };
  const Case kCases[] = {
      {"server", profileSetServer, "vpn2.example.com:4433"},
      {"user", profileSetUsername, "bob"},
      {"domain", profileSetDomain, "OtherDomain"},
      {"domain unset", profileSetDomain, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = makeProfile("vpn.example.com", "alice", "LocalDomain", "pw-123");
    std::vector<unsigned char> before = encryptedBytes(p.get());
    c.set(p.get(), c.value);
    EXPECT_EQ(plainPassword(p.get()), "pw-123");
    EXPECT_NE(encryptedBytes(p.get()), before);
  }
}

TEST(ProfileRecord, CopyKeepsFieldsAndPassword) {
  auto p = makeProfile("vpn", "alice", "D", "pw");
  ProfilePtr copy(profileCopy(p.get()));
  ASSERT_TRUE(copy);
  EXPECT_STREQ(profileGetServer(copy.get()), "vpn");
  EXPECT_STREQ(profileGetUsername(copy.get()), "alice");
  EXPECT_STREQ(profileGetDomain(copy.get()), "D");
  EXPECT_EQ(plainPassword(copy.get()), "pw");
  // The copy holds its own encrypted buffer, so freeing one profile leaves the other's password
  // intact.
  EXPECT_NE(copy->encryptedPassword, p->encryptedPassword);
}

// All three fields compare ignoring case, a password on one side does not matter, and a different
// domain makes the profiles different.
TEST(ProfileRecord, SameUserDomainServerIgnoresCase) {
  auto a = makeProfile("VPN.example.com", "Alice", "LocalDomain");
  auto b = makeProfile("vpn.EXAMPLE.com", "alice", "localdomain", "pw");
  auto c = makeProfile("vpn.example.com", "alice", "Other");
  EXPECT_TRUE(profilesHaveSameUserDomainServer(a.get(), b.get()));
  EXPECT_FALSE(profilesHaveSameUserDomainServer(a.get(), c.get()));
}

// Each empty or null field is written as "x", and so is the password field of a profile without
// one.
TEST(ProfileText, ToStringFields) {
  struct Case {
    const char* server;
    const char* user;
    const char* domain;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"10.0.0.1", "alice", "LocalDomain", "10.0.0.1|alice|x|LocalDomain"},
      {"10.0.0.1", "", "LocalDomain", "10.0.0.1|x|x|LocalDomain"},
      {"10.0.0.1", "alice", nullptr, "10.0.0.1|alice|x|x"},
      {"[2001:db8::1]:443", "alice", "D", "[2001:db8::1]:443|alice|x|D"},
      {nullptr, nullptr, nullptr, "x|x|x|x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    auto p = makeProfile(c.server, c.user, c.domain);
    EXPECT_EQ(toString(p.get()), c.want);
  }
}

// The stored form of a password depends on the DES key made from the file key text: the profile key
// text "1000alice.10.0.0.1.LocalDomain" cut to len(server) + len(domain) + len(user) - 1 = 23
// characters. The hex below is OpenSSL's DES of "secret" under "1000alice.10.0.0.1.Loca".
TEST(ProfileText, StoredPasswordUsesTheFileKeyCut) {
  profileSetUid(1000);
  auto p = makeProfile("10.0.0.1", "alice", "LocalDomain", "secret");
  EXPECT_EQ(toString(p.get()), "10.0.0.1|alice|C6F48E4E8F4348C9|LocalDomain");

  // Parsing decrypts with the same uid 1000, so the hex field gives back the plaintext.
  ProfilePtr back(profileFromString("10.0.0.1|alice|C6F48E4E8F4348C9|LocalDomain"));
  ASSERT_TRUE(back);
  EXPECT_EQ(plainPassword(back.get()), "secret");
}

// A line needs four non-empty fields after runs of "|" or ":" collapse, and fields after the
// fourth are ignored; brackets keep their colons inside the server, and "x" reads as empty.
TEST(ProfileText, FromStringFields) {
  struct Case {
    const char* name;
    const char* in;
    bool parses;
    const char* server;
    const char* user;
    const char* domain;
  };
  constexpr Case kCases[] = {
      {"four fields", "vpn|alice|x|D", true, "vpn", "alice", "D"},
      {"three fields", "vpn|alice|x", false, "", "", ""},
      {"older colon form", "vpn:alice:x:D", true, "vpn", "alice", "D"},
      {"bracketed IPv6 keeps its colons", "[2001:db8::1]:443|alice|x|D", true, "[2001:db8::1]:443", "alice", "D"},
      {"runs and leading separators", "||vpn|||alice|x||D", true, "vpn", "alice", "D"},
      {"x means empty", "x|x|x|x", true, "", "", ""},
      {"fields after the fourth ignored", "vpn|alice|x|D|extra", true, "vpn", "alice", "D"},
      {"empty text", "", false, "", "", ""},
      {"separators only", "||||", false, "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProfilePtr p(profileFromString(c.in));
    ASSERT_EQ(p != nullptr, c.parses);
    if (!p) continue;
    EXPECT_STREQ(profileGetServer(p.get()), c.server);
    EXPECT_STREQ(profileGetUsername(p.get()), c.user);
    EXPECT_STREQ(profileGetDomain(p.get()), c.domain);
    EXPECT_FALSE(profileHasPassword(p.get()));
  }
  EXPECT_EQ(profileFromString(nullptr), nullptr);
}

TEST(ProfileText, PasswordRoundTripSameAndOtherUser) {
  profileSetUid(1000);
  // The password contains both separators; it is stored as hex, so the line still splits into four
  // fields.
  auto p = makeProfile("[2001:db8::1]:443", "alice", "LocalDomain", "Pa55|word:x");
  std::string line = toString(p.get());
  EXPECT_EQ(line.find("Pa55"), std::string::npos);

  ProfilePtr same(profileFromString(line.c_str()));
  ASSERT_TRUE(same);
  EXPECT_EQ(plainPassword(same.get()), "Pa55|word:x");

  profileSetUid(1001);
  // Under uid 1001 the key text differs, so the line still parses but the password does not
  // decrypt to the original.
  ProfilePtr other(profileFromString(line.c_str()));
  ASSERT_TRUE(other);
  EXPECT_STREQ(profileGetServer(other.get()), "[2001:db8::1]:443");
  EXPECT_NE(plainPassword(other.get()), "Pa55|word:x");
}

// The third field becomes "..." unless it is "x"; a line with fewer than three fields is returned
// unchanged.
TEST(ProfileText, LogFormHidesThePassword) {
  struct Case {
    const char* in;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"vpn|alice|C6F48E4E8F4348C9|D", "vpn|alice|...|D"},
      {"vpn:alice:C6F48E4E8F4348C9:D", "vpn:alice:...:D"},
      {"vpn|alice|x|D", "vpn|alice|x|D"},
      {"vpn|alice", "vpn|alice"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(profileTextForLog(c.in), c.want);
  }
}

}  // namespace
