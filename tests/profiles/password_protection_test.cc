/*
 * Tests the password protection helpers: a process-wide in-memory key, AES protection of secrets,
 * DES hex encryption whose exact output stored files depend on, hex conversion and random bytes.
 * The encrypt and decrypt calls return an optional SecretBuffer, where no value means the input
 * was refused and an empty value means valid empty input. protectSecret and unprotectSecret pair
 * with aesEncrypt and aesDecrypt under the key from getKeyData.
 */
#include "core/profiles/password_protection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the buffer's view into a std::string for comparisons and failure messages.
std::string text(const SecretBuffer& b) { return std::string(b.view()); }

TEST(InMemoryKey, IsMadeOnceAndIsNotBlank) {
  const unsigned char* first = getKeyData();
  std::vector<unsigned char> copy(first, first + kKeyDataLength);
  // The key is made once: every later call gives the same pointer and the same bytes.
  EXPECT_EQ(getKeyData(), first);
  EXPECT_EQ(std::vector<unsigned char>(getKeyData(), getKeyData() + kKeyDataLength), copy);
  EXPECT_NE(copy, std::vector<unsigned char>(kKeyDataLength, 0));
}

TEST(Aes, ProtectedSecretRoundTripsAndIsNotPlain) {
  const std::string secret = "correct horse battery staple";
  auto cipher = protectSecret(secret);
  ASSERT_TRUE(cipher);
  // Output is whole 16-byte blocks and longer than the input, so the 28-byte secret gives at least
  // 32 bytes.
  EXPECT_EQ(cipher->size() % 16, 0u);
  EXPECT_GT(cipher->size(), secret.size());
  // No piece of the plain text may show up in the cipher bytes.
  EXPECT_EQ(cipher->view().find("horse"), std::string_view::npos);

  auto plain = unprotectSecret(*cipher);
  ASSERT_TRUE(plain);
  EXPECT_EQ(text(*plain), secret);
  // c_str keeps a terminator just past the last byte.
  EXPECT_EQ(plain->c_str()[plain->size()], '\0');
}

TEST(Aes, SecretsStartingWithZeroBytesRoundTrip) {
  // Leading zero bytes check that the length, not a terminator, decides what is encrypted.
  const std::string_view secrets[] = {{"\0ab", 3}, {"\0", 1}, {"\0\0\0\0", 4}};
  for (std::string_view secret : secrets) {
    SCOPED_TRACE(secret.size());
    auto cipher = aesEncrypt(secret.data(), secret.size(), getKeyData(), kKeyDataLength, nullptr);
    ASSERT_TRUE(cipher);
    // 1 to 4 bytes fit in one 16-byte block.
    EXPECT_EQ(cipher->size(), 16u);
    // unprotectSecret reads what aesEncrypt made with getKeyData, so both use that key.
    auto plain = unprotectSecret(*cipher);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), secret);
  }
}

TEST(Aes, SameKeyTextDecryptsOtherKeyTextDoesNot) {
  const unsigned char key[] = "1000alice.vpn.D";
  const unsigned char other[] = "1001alice.vpn.D";
  // Subtracting 1 from sizeof leaves out the terminator; the two keys differ in one character.
  auto cipher = aesEncrypt("pw", 2, key, sizeof key - 1, nullptr);
  ASSERT_TRUE(cipher);
  auto good = aesDecrypt(cipher->bytes(), cipher->size(), key, sizeof key - 1, nullptr);
  ASSERT_TRUE(good);
  EXPECT_EQ(text(*good), "pw");
  auto bad = aesDecrypt(cipher->bytes(), cipher->size(), other, sizeof other - 1, nullptr);
  // A wrong key may be refused or may yield other bytes. Either passes, as long as the secret does
  // not come back.
  EXPECT_TRUE(!bad || text(*bad) != "pw");
}

TEST(Aes, EmptyAndMissingInputs) {
  const unsigned char* key = getKeyData();
  const unsigned char some[16] = {1};
  struct Case {
    const char* name;
    std::optional<SecretBuffer> got;
    bool wantValue;
  };
  // Empty input with a valid key yields an empty value. Null pointers and a length that is not a
  // multiple of 16 yield none.
  Case cases[] = {
      {"encrypt empty", aesEncrypt("", 0, key, kKeyDataLength, nullptr), true},
      {"decrypt length 0", aesDecrypt(some, 0, key, kKeyDataLength, nullptr), true},
      {"encrypt null text", aesEncrypt(nullptr, 3, key, kKeyDataLength, nullptr), false},
      {"encrypt null key", aesEncrypt("abc", 3, nullptr, kKeyDataLength, nullptr), false},
      {"decrypt null cipher", aesDecrypt(nullptr, 16, key, kKeyDataLength, nullptr), false},
      {"decrypt null key", aesDecrypt(some, 16, nullptr, kKeyDataLength, nullptr), false},
      {"decrypt partial block", aesDecrypt(some, 15, key, kKeyDataLength, nullptr), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.got.has_value(), c.wantValue);
    if (c.got) {
      // Empty results still carry an empty, terminated string.
      EXPECT_EQ(c.got->size(), 0u);
      EXPECT_STREQ(c.got->c_str(), "");
    }
  }
}

TEST(Aes, DecryptAndEncodeGivesBase64OfThePlainText) {
  auto cipher = protectSecret("secret");
  ASSERT_TRUE(cipher);
  auto encoded = decryptAndEncode(cipher->bytes(), cipher->size());
  ASSERT_TRUE(encoded);
  // Six plain bytes encode to eight Base64 characters, four for each group of three.
  EXPECT_EQ(text(*encoded), "c2VjcmV0");

  const unsigned char junk[16] = {9, 8, 7};
  auto failed = decryptAndEncode(junk, sizeof junk);
  // Junk may fail or decode to other text, but never to the right text.
  EXPECT_TRUE(!failed || text(*failed) != "c2VjcmV0");
  EXPECT_FALSE(decryptAndEncode(nullptr, 16));
}

// Computed once with OpenSSL's DES_string_to_key, DES_set_key_checked and DES_ncbc_encrypt (zero IV,
// zero-filled last block). Saved files depend on these exact bytes.
struct DesVector {
  const char* plain;
  const char* key;
  const char* hex;
};
// Each 8-byte DES block gives 16 hex digits. 6 bytes fill one block after the zero fill, 8 bytes
// fill exactly one, 16 bytes fill two, and empty text gives an empty string.
constexpr DesVector kDesVectors[] = {
    {"secret", "1000alice.10.0.0.1.Loca", "C6A157E4175D3CF9"},
    {"password", "key", "C73C0B92B9348AFA"},  // a whole block is not extended
    {"Hello, DES world", "key", "514F54E357B2019F6A5ED04D043A87BB"},
    {"", "key", ""},
};

TEST(Des, KnownVectorsAndRoundTrip) {
  for (const auto& v : kDesVectors) {
    SCOPED_TRACE(v.plain);
    MallocPtr<char> hex = DES_encrypt_string(v.plain, v.key);
    ASSERT_TRUE(hex);
    EXPECT_STREQ(hex.get(), v.hex);
    auto plain = DES_decrypt_string(v.hex, v.key);
    ASSERT_TRUE(plain);
    // Decrypting drops the zero fill and gives back exactly the plain text.
    EXPECT_EQ(text(*plain), v.plain);
  }
}

TEST(Des, BadInputs) {
  EXPECT_FALSE(DES_encrypt_string(nullptr, "key"));
  EXPECT_FALSE(DES_decrypt_string(nullptr, "key"));
  struct Case {
    const char* name;
    const char* hex;
  };
  // Hex text that cannot be read in full yields an empty value, not none.
  constexpr Case kEmpty[] = {
      {"odd length", "C748F0D24171F6A"},
      {"pair that is not hex", "C748F0D24171F6ZZ"},
  };
  for (const auto& c : kEmpty) {
    SCOPED_TRACE(c.name);
    auto plain = DES_decrypt_string(c.hex, "key");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), 0u);
  }
  // Five bytes, not a whole block (a hand-edited file): decrypts without reading past the input.
  auto partial = DES_decrypt_string("C748F0D241", "key");
  ASSERT_TRUE(partial);
  EXPECT_LE(partial->size(), 5u);
  // The wrong key gives some other text.
  auto wrong = DES_decrypt_string("C73C0B92B9348AFA", "kez");
  ASSERT_TRUE(wrong);
  EXPECT_NE(text(*wrong), "password");
}

TEST(Hex, BinaryToString) {
  const unsigned char bytes[] = {0x01, 0xAB};
  char out[8] = {};
  size_t size = sizeof out;
  // Two bytes need four uppercase hex digits and a terminator, 5 chars, which fit in 8.
  ASSERT_TRUE(BinaryToString(bytes, 2, out, &size));
  EXPECT_STREQ(out, "01AB");

  char small[4] = {'z', 'z', 'z', 'z'};
  size = sizeof small;
  // Four chars are too few, so the call fails, reports the 5 it needs in `size` and writes
  // nothing.
  EXPECT_FALSE(BinaryToString(bytes, 2, small, &size));
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(small[0], 'z');  // nothing written

  size = 1;
  // No bytes need only the terminator, so a size of 1 is enough.
  ASSERT_TRUE(BinaryToString(bytes, 0, out, &size));
  EXPECT_STREQ(out, "");
}

TEST(Hex, StringToBinary) {
  unsigned char out[4] = {};
  int size = 4;
  // Hex of either case is accepted. `size` gives the capacity on the way in and the byte count on
  // the way out.
  ASSERT_TRUE(StringToBinary("01aBff", out, &size));
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0xAB);
  EXPECT_EQ(out[2], 0xFF);
  EXPECT_EQ(size, 3);

  size = 2;
  // Seven digits need 7 / 2 + 1 = 4 bytes, more than the capacity of 2, so the call fails and
  // reports 4.
  EXPECT_FALSE(StringToBinary("0102030", out, &size));
  EXPECT_EQ(size, 4);  // length / 2 + 1

  size = 4;
  // A non-hex digit fails even with enough room.
  EXPECT_FALSE(StringToBinary("01g2", out, &size));
}

TEST(Hex, Atob) {
  struct Case {
    const char* in;
    unsigned char want;
    bool ok;
  };
  // atob reads at most two characters. A lone digit becomes the high nibble (A gives 0xA0 = 160),
  // and anything after the first two is ignored, so "00zz" is valid.
  constexpr Case kCases[] = {
      {"7f", 127, true}, {"FF", 255, true}, {"A", 160, true},   {"00zz", 0, true},
      {"g1", 0, false},  {"1g", 0, false},  {"", 0, false},     {nullptr, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    // `ok` starts opposite to the expected result, so each case shows atob setting it.
    bool ok = !c.ok;
    EXPECT_EQ(atob(c.in, &ok), c.want);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(Hex, IsHexDigit) {
  struct Case {
    const char* in;
    bool want;
  };
  // The whole string must be hex digits: empty text passes and null fails.
  constexpr Case kCases[] = {{"", true}, {"09afAF", true}, {"0x", false}, {" 1", false}, {nullptr, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    EXPECT_EQ(IsHexDigit(c.in), c.want);
  }
}

TEST(Random, FillsBufferAndIgnoresNull) {
  unsigned char a[32] = {}, b[32] = {};
  randomizeBytes(a, sizeof a);
  randomizeBytes(b, sizeof b);
  // Two 32-byte fills matching by chance is negligible, so equal buffers mean nothing was written.
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  // A null buffer must be ignored without a crash.
  randomizeBytes(nullptr, 16);
}

}  // namespace
