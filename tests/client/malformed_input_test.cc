// Malformed Base64, masks, destinations and replacement sizes get the documented answer, never a
// crash or a write outside the caller's buffers (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/client/ipv4_utils.h"
#include "core/client/text_utils.h"

namespace {

// Draws a length from 0 to maxLength inclusive, then picks each character uniformly from alphabet.
// The alphabet must be non-empty, since the pick range ends at strlen - 1.
std::string randomText(std::mt19937& rng, const char* alphabet, size_t maxLength) {
  std::uniform_int_distribution<size_t> length(0, maxLength);
  std::uniform_int_distribution<size_t> pick(0, strlen(alphabet) - 1);
  std::string s(length(rng), ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

TEST(MalformedInput, Base64DecodeLengthMatchesItsOutput) {
  // A fixed seed makes each of the 5000 inputs reproducible, and SCOPED_TRACE prints the one that
  // fails.
  std::mt19937 rng(31337);
  for (int i = 0; i < 5000; ++i) {
    std::string text = randomText(rng, "ABCDabcd0189+/=\r\n!*", 40);
    SCOPED_TRACE(::testing::PrintToString(text));
    MallocPtr<char> out;
    // Seeded with -1 so that a length the decoder never writes fails the ASSERT_GE below.
    int length = -1;
    DecodeBase64String(text.c_str(), &out, &length);
    ASSERT_TRUE(out);
    ASSERT_GE(length, 0);
    EXPECT_LE(static_cast<size_t>(length), text.size());
    EXPECT_EQ(out.get()[length], '\0');
  }
}

TEST(MalformedInput, MasksAndDestinationsStayInTheirBuffers) {
  std::mt19937 rng(9001);
  for (int i = 0; i < 5000; ++i) {
    std::string text = randomText(rng, "0123456789./-defaultx ", 24);
    SCOPED_TRACE(::testing::PrintToString(text));
    int prefix = ipv4_str2prefixlen(text.c_str());
    EXPECT_GE(prefix, 0);
    EXPECT_LE(prefix, 32);
    // Exactly the documented minimum sizes: an overrun shows in the sanitizer build.
    char address[19];
    char netmask[16];
    memset(address, 0, sizeof address);
    memset(netmask, 0, sizeof netmask);
    if (ipv4_prefixlenAddr2AddrNetmask(text.c_str(), address, netmask) == 1) {
      // strnlen is bounded by the buffer size, so a missing terminator shows up as a length equal
      // to the size instead of a read past the end.
      EXPECT_LT(strnlen(address, sizeof address), sizeof address);
      EXPECT_LT(strnlen(netmask, sizeof netmask), sizeof netmask);
    }
  }
}

TEST(MalformedInput, ReplacementFitsAnySize) {
  std::mt19937 rng(5);
  // Sizes run from -2 to 39. Below 1 the call must return null; otherwise the result plus its
  // terminator must fit in size bytes, even though each "-" doubles. For example, "a-b" with size
  // 3 must come back at most two characters long.
  for (int size = -2; size < 40; ++size) {
    std::string source = randomText(rng, "ab-", 30);
    SCOPED_TRACE(::testing::PrintToString(source) + " size " + std::to_string(size));
    MallocPtr<char> out = replaceString(source.c_str(), "-", "--", size);
    if (size < 1) {
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_LT(strlen(out.get()), static_cast<size_t>(size));
  }
}

}  // namespace
