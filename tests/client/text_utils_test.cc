/*
 * Table-driven tests for the client's text helpers: bounded search-and-replace, Base64 encoding
 * and decoding, whitespace predicates and a bounded string copy. Each case array is looped over
 * with SCOPED_TRACE so a failure names its case. Every helper returns an owning pointer, so null
 * results are checked before comparing the text.
 */
#include "core/client/text_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// size is the whole output buffer including the terminator, so output is cut to size - 1
// characters: "a-b-c" with size 4 gives "a--", three characters plus NUL, even when the cut falls
// inside a replacement.
TEST(ReplaceString, Table) {
  struct Case {
    const char* name;
    const char* source;
    const char* pattern;
    const char* replacement;
    int size;
    const char* want;
  };
  // "aaaa" becomes "bb" because the search resumes after each match, and "ab" becomes "aab"
  // because it resumes past the inserted text, not inside it.
  const Case kCases[] = {
      {"every occurrence", "a-b-c", "-", "--", 100, "a--b--c"},
      {"cut inside a replacement", "a-b-c", "-", "--", 4, "a--"},
      {"cut inside the text before a match", "abcdef-x", "-", "+", 4, "abc"},
      {"cut inside the tail", "x-abcdef", "-", "+", 5, "x+ab"},
      {"no match copies the source", "hello", "zz", "y", 100, "hello"},
      {"no match is cut too", "hello", "zz", "y", 3, "he"},
      {"size 1 leaves only the terminator", "a-b", "-", "+", 1, ""},
      {"matches do not overlap", "aaaa", "aa", "b", 100, "bb"},
      {"inserted text is not searched again", "ab", "a", "aa", 100, "aab"},
      {"match at both ends", "-x-", "-", "[]", 100, "[]x[]"},
      {"empty replacement removes", "a-b-c", "-", "", 100, "abc"},
      {"exactly filling the buffer", "a-b", "-", "+", 4, "a+b"},
      {"empty pattern matches nowhere", "abc", "", "x", 100, "abc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = replaceString(c.source, c.pattern, c.replacement, c.size);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out.get(), c.want);
  }
}

// A null argument or a size below 1 gives null rather than an empty string; size 1 is the smallest
// valid size and yields "".
TEST(ReplaceString, BadArgumentsGiveNull) {
  EXPECT_EQ(replaceString(nullptr, "-", "+", 10), nullptr);
  EXPECT_EQ(replaceString("a-b", nullptr, "+", 10), nullptr);
  EXPECT_EQ(replaceString("a-b", "-", nullptr, 10), nullptr);
  EXPECT_EQ(replaceString("a-b", "-", "+", 0), nullptr);
  EXPECT_EQ(replaceString("a-b", "-", "+", -5), nullptr);
}

struct Base64Pair {
  const char* plain;
  const char* encoded;
};
// Shared by the encode and decode tests; the pairs cover zero, one and two '=' fillers and outputs
// that contain '+' and '/'.
constexpr Base64Pair kBase64Pairs[] = {
    {"", ""},       {"a", "YQ=="},         {"ab", "YWI="},         {"abc", "YWJj"},
    {"abcd", "YWJjZA=="}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xef", "++8="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodeTable) {
  for (const auto& c : kBase64Pairs) {
    SCOPED_TRACE(c.encoded);
    auto out = EncodeBase64String(c.plain);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out.get(), c.encoded);
  }
  EXPECT_EQ(EncodeBase64String(nullptr), nullptr);
}

// Decoding must write a NUL one past the reported length, so the output also works as a C string.
TEST(Base64, DecodeRoundTrip) {
  for (const auto& c : kBase64Pairs) {
    SCOPED_TRACE(c.encoded);
    MallocPtr<char> out;
    int length = -1;
    DecodeBase64String(c.encoded, &out, &length);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(length, static_cast<int>(strlen(c.plain)));
    EXPECT_EQ(std::string(out.get(), static_cast<size_t>(length)), c.plain);
    EXPECT_EQ(out.get()[length], '\0');
  }
}

// Decoding stops at the first '=', CR, LF or NUL and never fails on bad input: each invalid
// character counts as the value zero, so "!!!!" yields three zero bytes.
TEST(Base64, DecodeEdges) {
  struct Case {
    const char* name;
    const char* in;
    std::string want;
  };
  const Case kCases[] = {
      {"fillers are optional", "YQ", "a"},
      {"a lone final character yields nothing", "YWJjZ", "abc"},
      {"a second line is never decoded", "YWJj\nZGVm", "abc"},
      {"carriage return ends the text", "YWJj\r\nZGVm", "abc"},
      {"text after the first filler is ignored", "YQ==YWJj", "a"},
      {"invalid characters count as zero", "Y*Jj", std::string("`\x02\x63", 3)},
      {"all invalid decodes to zero bytes", "!!!!", std::string(3, '\0')},
      {"starts with a filler", "=YWJj", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MallocPtr<char> out;
    int length = -1;
    DecodeBase64String(c.in, &out, &length);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out.get(), static_cast<size_t>(length)), c.want);
    EXPECT_EQ(out.get()[length], '\0');
  }
}

// A null output pointer asks for the length only. Worked example: L = 5 gives (4 / 4) * 3 + 4 % 4
// = 3, and L = 1 gives 0.
TEST(Base64, DecodedLengthFollowsEncodedCharacters) {
  // ((L - 1) / 4) * 3 + (L - 1) % 4 for L characters before the first "=", CR, LF or NUL.
  const int kWant[] = {0, 0, 1, 2, 3, 3, 4, 5, 6, 6};
  std::string text;
  for (int l = 0; l < 10; ++l, text += 'Q') {
    SCOPED_TRACE(l);
    int length = -1;
    DecodeBase64String(text.c_str(), nullptr, &length);
    EXPECT_EQ(length, kWant[l]);
  }
}

// A null length pointer still gets the output filled. A null input gives length 0 and an allocated
// empty string, not null.
TEST(Base64, DecodeToleratesNullArguments) {
  MallocPtr<char> out;
  DecodeBase64String("YWJj", &out, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out.get(), "abc");

  int length = -1;
  DecodeBase64String(nullptr, &out, &length);
  EXPECT_EQ(length, 0);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out.get(), "");
}

// Only space, tab, CR and LF count as whitespace; '\v' and '\f' do not. The empty string counts as
// whitespace, but null counts only for the null-or-whitespace variant.
TEST(Whitespace, Table) {
  struct Case {
    const char* text;
    int whitespace;
    int nullOrWhitespace;
  };
  const Case kCases[] = {
      {"", 1, 1}, {" \t\r\n", 1, 1}, {" x ", 0, 0}, {"\v", 0, 0}, {"\f ", 0, 0}, {nullptr, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "<null>");
    EXPECT_EQ(isWhitespaceString(c.text), c.whitespace);
    EXPECT_EQ(isNullOrWhitespaceString(c.text), c.nullOrWhitespace);
  }
  for (char c : std::string(" \t\r\n")) EXPECT_EQ(isWhitespaceChar(c), 1) << int(c);
  for (char c : std::string("\v\fa\x01")) EXPECT_EQ(isWhitespaceChar(c), 0) << int(c);
}

// Copies at most length characters and stops early at the source's NUL, so "ab" with length 10
// gives "ab". A null source gives null.
TEST(Cvstrndup, CutsToLength) {
  struct Case {
    const char* text;
    size_t length;
    const char* want;
  };
  const Case kCases[] = {{"abcdef", 3, "abc"}, {"abc", 3, "abc"}, {"ab", 10, "ab"}, {"abc", 0, ""}, {"", 5, ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.length));
    auto out = cvstrndup(c.text, c.length);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out.get(), c.want);
  }
  EXPECT_EQ(cvstrndup(nullptr, 3), nullptr);
}

}  // namespace
