/*
 * Checks three text helpers: a character search that skips backslash-escaped matches, a buffer
 * grow that keeps the text and zero-fills the new bytes, and a check of a condition list's second
 * field.
 */
#include "core/epc/epc_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

TEST(EpcStrchr, SkipsEscapedOccurrences) {
  struct Case {
    const char* name;
    const char* text;
    int want;  // offset of the match, -1 for none
  };
  // Backslashes pair off: in the text \\\;; the first two cancel and the third escapes the ; at
  // offset 3, so the match is at 4.
  const Case kCases[] = {
      {"one backslash escapes", "a\\;b;c", 4},
      {"an escaped backslash does not", "a\\\\;b", 3},
      {"escaped at the second position", "\\;x;", 3},
      {"three backslashes escape", "\\\\\\;;", 4},
      {"plain", "ab;", 2},
      {"only escaped ones", "a\\;b\\;", -1},
      {"none", "abc", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const char* found = epcstrchr(c.text, ';');
    // Null maps to -1, so a miss and an offset compare as one number.
    EXPECT_EQ(found ? found - c.text : -1, c.want);
  }
  EXPECT_EQ(epcstrchr(static_cast<const char*>(nullptr), ';'), nullptr);
}

TEST(EpcGrowString, KeepsTheTextAndZeroFillsTheRest) {
  char* buffer = strdup("abc");
  ASSERT_EQ(epcGrowString(&buffer, 16), 1);
  EXPECT_STREQ(buffer, "abc");
  for (int i = 3; i < 16; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  char* before = buffer;
  // A size of 0 is refused with 0 and leaves the buffer pointer as it was.
  EXPECT_EQ(epcGrowString(&buffer, 0), 0);
  EXPECT_EQ(buffer, before) << "a refused grow leaves the old block";
  EXPECT_EQ(epcGrowString(nullptr, 8), 0);
  free(buffer);

  // Growing from a null buffer allocates a block that holds an empty string.
  char* fresh = nullptr;
  ASSERT_EQ(epcGrowString(&fresh, 4), 1);
  EXPECT_STREQ(fresh, "");
  free(fresh);
}

TEST(IsOpswatAttribute, NamesTheFirstGenerationConditions) {
  EXPECT_EQ(isOPSWATAttribute(nullptr), 0);
  EXPECT_EQ(isOPSWATAttribute("Literal,OPSWATAV,x"), 1);
  EXPECT_EQ(isOPSWATAttribute("Literal,OPSWATAS,x"), 1);
  EXPECT_EQ(isOPSWATAttribute("Literal,OPSWATPFW,x"), 1);
  // Only the three named conditions count; the word in a PROCESS condition's value does not.
  EXPECT_EQ(isOPSWATAttribute("Literal,PROCESS,opswat"), 0);
}

}  // namespace
