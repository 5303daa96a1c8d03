/*
 * Tests how endpoint-control profile lists are parsed and judged, with a judge function standing
 * in for the agent. A list has the form {Name:[Literal,...;Literal,...]|Name2:[...]} and is
 * checked in mode 0 (allow) or mode 1 (deny). checkProfiles returns a result code and, when it
 * stores one, a failure list that keeps each profile's name with only the conditions that failed.
 */
#include "core/epc/epc_evaluation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A host on which exactly the conditions containing one of `holding` hold.
epc::LiteralJudge hostWith(std::vector<std::string> holding) {
  // Answers the way the agents do: 0 when the condition contains one of the held strings, 1
  // otherwise.
  return [holding](const char* decoded) {
    const std::string condition(decoded);
    for (const std::string& h : holding)
      if (condition.find(h) != std::string::npos) return 0;
    return 1;
  };
}

TEST(EpcEvaluation, ProfileListsAgainstAHost) {
  struct Case {
    const char* name;
    const char* list;
    int mode;
    std::vector<std::string> holding;
    int want;
    const char* wantFailures;  // null: no failure list
  };
  // In the first case, A fails while B and the file hold, so the result is 0 with the empty list
  // {Office:[]}. For antivirus one condition is enough, registry conditions must all hold, and
  // each counted category is judged on its own. In deny mode any match fails the list, and an
  // unnamed profile gives 1 with no list stored.
  const Case kCases[] = {
      {"allow: one antivirus of two is enough, the file holds",
       "{Office:[Literal,OPSWATAV,1,A;Literal,OPSWATAV,1,B;Literal,FILE,/f]}", 0, {"OPSWATAV,1,B", "FILE"}, 0,
       "{Office:[]}"},
      {"allow: no antivirus at all", "{Office:[Literal,OPSWATAV,1,A;Literal,OPSWATAV,1,B]}", 0, {}, 2,
       "{Office:[Literal,OPSWATAV,1,A;Literal,OPSWATAV,1,B;]}"},
      {"allow: every registry condition must hold", "{Office:[Literal,REGISTRY,k1;Literal,REGISTRY,k2]}", 0, {"k2"},
       2, "{Office:[Literal,REGISTRY,k1;]}"},
      {"allow: the only domain condition fails", "{Office:[Literal,USERDOMAIN,CORP]}", 0, {}, 2,
       "{Office:[Literal,USERDOMAIN,CORP;]}"},
      {"allow: counted categories are judged apart",
       "{Office:[Literal,OPSWATAV,1,A;Literal,OPSWATPFW,1,F;Literal,EQUIPMENTID,e1;Literal,EQUIPMENTID,e2]}", 0,
       {"OPSWATAV", "e2"}, 2, "{Office:[Literal,OPSWATPFW,1,F;Literal,EQUIPMENTID,e1;]}"},
      {"deny: one of three matches", "{Bad:[Literal,PROCESS,p1;Literal,PROCESS,p2;Literal,PROCESS,p3]}", 1, {"p2"}, 2,
       "{Bad:[Literal,PROCESS,p2;]}"},
      {"deny: nothing matches", "{Bad:[Literal,PROCESS,p1]}", 1, {}, 0, "{Bad:[]}"},
      {"escaped ; stays inside its literal", "{P:[Literal,FILE,a\\;b;Literal,FILE,c\\;]}", 0, {"a;b"}, 2,
       "{P:[Literal,FILE,c\\;;]}"},
      {"escaped ] and | inside a literal do not end the profile",
       "{A:[Literal,FILE,x\\]\\|y]|B:[Literal,FILE,z]}", 0, {"x]|y"}, 2, "{A:[]|B:[Literal,FILE,z;]}"},
      {"first profile fails, second passes", "{A:[Literal,PROCESS,a]|B:[Literal,PROCESS,b]}", 0, {"b"}, 2,
       "{A:[Literal,PROCESS,a;]|B:[]}"},
      {"a profile without conditions is skipped", "{A:[]|B:[Literal,PROCESS,b]}", 0, {"b"}, 0, "{B:[]}"},
      {"text outside the braces is ignored", "x{A:[Literal,PROCESS,b]}y", 0, {"b"}, 0, "{A:[]}"},
      {"a | not behind ] does not split", "{junk|A:[Literal,PROCESS,b]}", 0, {"b"}, 0, "{junk|A:[]}"},
      {"no name", "{[Literal,PROCESS,a]}", 0, {"a"}, 1, nullptr},
      {"one character is no name either", "{:[Literal,PROCESS,a]}", 0, {"a"}, 1, nullptr},
      {"no braces", "A:[Literal,PROCESS,a]", 0, {}, 0, nullptr},
      {"closing brace first", "}A:[x]{", 0, {}, 0, nullptr},
      {"empty", "", 0, {}, 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string failures;
    bool stored = false;
    EXPECT_EQ(epc::checkProfiles(c.list, c.mode, failures, stored, hostWith(c.holding)), c.want);
    // Whenever a failure list is expected, it is stored, even for a pass where every profile came
    // out empty; a pass with no list leaves stored false.
    if (c.wantFailures && c.want != EPC_LIST_NOT_EVALUABLE) {
      EXPECT_TRUE(stored);
      EXPECT_EQ(failures, c.wantFailures);
    } else if (c.want == EPC_LIST_PASSED) {
      EXPECT_FALSE(stored);
    }
  }
}

// The judge answers -1 for "broken": the list is NOT_EVALUABLE and judging stops there, so "never"
// is never judged.
TEST(EpcEvaluation, ConditionThatCannotBeJudgedFailsTheList) {
  std::vector<std::string> judged;
  auto judge = [&](const char* decoded) {
    judged.emplace_back(decoded);
    return std::string(decoded).find("broken") != std::string::npos ? -1 : 0;
  };
  std::string failures;
  bool stored = false;
  EXPECT_EQ(epc::checkProfiles("{A:[Literal,FILE,ok;Literal,FILE,broken;Literal,FILE,never]}", 0, failures, stored, judge),
            EPC_LIST_NOT_EVALUABLE);
  EXPECT_EQ(judged, (std::vector<std::string>{"Literal,FILE,ok", "Literal,FILE,broken"})) << "stops at the failure";

  std::string recorded;
  EXPECT_EQ(epc::checkProfile("Literal,FILE,broken", 0, recorded, judge), -1);
}

// Backslash escapes are removed before judging, so C\:\\dir becomes C:\dir. The empty piece
// between ";;" is skipped, and the 2013-character literal is cut to 1024 characters.
TEST(EpcEvaluation, LiteralsAreDecodedForTheJudgeAndCut) {
  std::vector<std::string> judged;
  auto judge = [&](const char* decoded) {
    judged.emplace_back(decoded);
    return 1;
  };
  std::string recorded;
  const std::string longLiteral = "Literal,FILE," + std::string(2000, 'x');
  // In deny mode, with nothing found, the profile passes and records nothing.
  EXPECT_EQ(epc::checkProfile("Literal,FILE,C\\:\\\\dir;;" + longLiteral, 1, recorded, judge), 0);
  ASSERT_EQ(judged.size(), 2u) << "two separators in a row leave nothing to judge";
  EXPECT_EQ(judged[0], "Literal,FILE,C:\\dir");
  EXPECT_EQ(judged[1].size(), 1024u);
  EXPECT_EQ(recorded, "");
}

// A null list and an empty list both pass, and the C API leaves the failure list null.
TEST(EpcEvaluation, CApiStoresTheFailureList) {
  MallocPtr<char> failures;
  EXPECT_EQ(epcCheckProfiles(nullptr, 0, &failures), EPC_LIST_PASSED);
  EXPECT_EQ(epcCheckProfiles("", 0, &failures), EPC_LIST_PASSED);
  EXPECT_EQ(failures, nullptr);
}

}  // namespace
