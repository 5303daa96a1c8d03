// Whatever text a damaged profiles file holds, reading it gives a profile or null, never a crash or
// a read outside the text (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/profiles/password_protection.h"
#include "core/profiles/profile.h"

namespace {

std::string randomText(std::mt19937& rng, size_t maxLength) {
  static constexpr char kAlphabet[] = "|:x[]0123456789ABCDEFabcdef.-_ \t\r\n\x01\x7f\xff";
  std::uniform_int_distribution<size_t> length(0, maxLength);
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string s(length(rng), ' ');
  for (char& c : s) c = kAlphabet[pick(rng)];
  return s;
}

TEST(MalformedProfileText, NeverCrashesAndRoundTripsWhatItReads) {
  std::mt19937 rng(4242);
  for (int i = 0; i < 3000; ++i) {
    std::string text = randomText(rng, 80);
    SCOPED_TRACE(::testing::PrintToString(text));
    CVProfile* p = profileFromString(text.c_str());
    if (!p) continue;
    // A profile that loads writes a text that loads again to the same fields.
    MallocPtr<char> written = profileToString(p);
    ASSERT_TRUE(written);
    CVProfile* again = profileFromString(written.get());
    ASSERT_NE(again, nullptr) << written.get();
    EXPECT_TRUE(profilesHaveSameUserDomainServer(p, again)) << written.get();
    profileFree(&again);
    profileFree(&p);
  }
}

TEST(MalformedProfileText, HexAndDesHelpersRefuseGarbage) {
  std::mt19937 rng(777);
  for (int i = 0; i < 3000; ++i) {
    std::string text = randomText(rng, 40);
    SCOPED_TRACE(::testing::PrintToString(text));
    unsigned char out[32];
    int size = sizeof out;
    (void)StringToBinary(text.c_str(), out, &size);
    bool ok = true;
    (void)atob(text.c_str(), &ok);
    (void)IsHexDigit(text.c_str());
    auto plain = DES_decrypt_string(text.c_str(), "1000alice.10.0.0.1.");
    if (plain) {
      EXPECT_LE(plain->size(), text.size() / 2 + 8);
    }
  }
}

}  // namespace
