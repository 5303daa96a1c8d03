/*
 * Tests the literal helpers: decoding and encoding backslash escapes, splitting a delimited text
 * into tokens, and turning comparison operators into words. Each helper returns a MallocPtr<char>
 * that is null for empty or null input. The text helper prints "<null>" for that case, so null and
 * text results can share one EXPECT_EQ.
 */
#include "core/epc/epc_literals.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(const MallocPtr<char>& p) { return p ? p.get() : "<null>"; }

// A backslash removes itself and keeps whatever follows it, so a doubled backslash yields one
// backslash and "\;" yields ";". A lone trailing backslash is dropped.
TEST(EpcLiteral, DecodeDropsOneBackslashAndKeepsWhatFollows) {
  EXPECT_EQ(text(DecodeEpcLiteral("a\\bc")), "abc");
  EXPECT_EQ(text(DecodeEpcLiteral("abc\\")), "abc") << "a trailing lone backslash ends the text";
  EXPECT_EQ(text(DecodeEpcLiteral("a\\\\b\\;c")), "a\\b;c");
  EXPECT_EQ(DecodeEpcLiteral(""), nullptr);
  EXPECT_EQ(DecodeEpcLiteral(nullptr), nullptr);
}

TEST(EpcLiteral, EncodeEscapesTheEightStructuralCharacters) {
  EXPECT_EQ(text(EncodeEpcLiteral("{x}")), "\\{x\\}");
  EXPECT_EQ(text(EncodeEpcLiteral("plain text, 1.2")), "plain text, 1.2");
  const std::string all = "{[:;|\\]}";
  EXPECT_EQ(text(EncodeEpcLiteral(all.c_str())), "\\{\\[\\:\\;\\|\\\\\\]\\}");
  const std::string mixed = "C:\\dir;a|b[1]{x}";
  EXPECT_EQ(text(DecodeEpcLiteral(EncodeEpcLiteral(mixed.c_str()).get())), mixed);
  EXPECT_EQ(EncodeEpcLiteral(""), nullptr);
  EXPECT_EQ(EncodeEpcLiteral(nullptr), nullptr);
}

// The index counts separators from zero. An empty field, a field past the end, a trailing empty
// field and a negative index all give null, never an empty string.
TEST(EpcLiteral, GetToken) {
  struct Case {
    const char* text;
    int index;
    const char* want;
  };
  const Case kCases[] = {
      {"a,,c", 0, "a"}, {"a,,c", 1, "<null>"}, {"a,,c", 2, "c"},     {"a,b,", 2, "<null>"},
      {"a,b", 1, "b"},  {"a,b", 2, "<null>"},  {"a,b", -1, "<null>"}, {"", 0, "<null>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " #" + std::to_string(c.index));
    EXPECT_EQ(text(GetToken(c.text, ',', c.index)), c.want);
  }
  EXPECT_EQ(GetToken(nullptr, ',', 0), nullptr);
  EXPECT_EQ(text(GetToken("x;y", ';', 1)), "y");
}

// Only the five exact operators map to words. Reversed forms such as "=<" and "=>", as well as
// "==", give null.
TEST(EpcLiteral, GetCompareString) {
  struct Case {
    const char* op;
    const char* want;
  };
  const Case kCases[] = {{">", "greater than"}, {">=", "equal or greater than"}, {"=", "equal"},
                         {"<", "less than"},    {"<=", "equal or less than"},    {"=<", "<null>"},
                         {"=>", "<null>"},      {"==", "<null>"},                {"", "<null>"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(text(GetCompareString(c.op)), c.want);
  }
  EXPECT_EQ(GetCompareString(nullptr), nullptr);
}

}  // namespace
