/*
 * Parses profile lists, judges each condition through an injectable LiteralJudge, and combines the
 * answers per profile and per list. checkProfiles splits a list into profiles and calls
 * checkProfile on each one. checkProfile splits the conditions at unescaped ";", decodes each
 * literal, judges it and tallies the answer. The C entry points bind the real agents through
 * judgeWithAgent and copy the text results into malloc'd buffers. gEPCNewAgentSupport, set before
 * judging, decides which agent judges each condition.
 */
#include "core/epc/epc_evaluation.h"

#include <cstring>

#include "core/epc/epc_agent.h"
#include "core/epc/epc_literals.h"
#include "core/epc/epc_text.h"
#include "core/log/cvlog.h"

int gEPCNewAgentSupport = 0;

namespace {

constexpr size_t kMaxLiteral = 1024;
constexpr size_t kMaxProfileName = 128;

// The first five values follow the order of kCounted, so a Category indexes the Tally arrays;
// Other is never used as an index.
enum class Category { Antivirus, Antispyware, Firewall, EquipmentId, Domain, Other };

struct CountedCategory {
  const char* keyword;
  Category category;
};
// The categories of which one literal holding is enough; every other literal must hold.
constexpr CountedCategory kCounted[] = {
    {"OPSWATAV", Category::Antivirus}, {"OPSWATAS", Category::Antispyware}, {"OPSWATPFW", Category::Firewall},
    {"EQUIPMENTID", Category::EquipmentId}, {"USERDOMAIN", Category::Domain},
};

// The first keyword found anywhere in the literal wins, so a literal containing several keywords
// counts for the one listed first.
Category categoryOf(std::string_view literal) {
  for (const CountedCategory& c : kCounted)
    if (literal.find(c.keyword) != std::string_view::npos) return c.category;
  return Category::Other;
}

struct Tally {
  bool present[std::size(kCounted)] = {};
  int held[std::size(kCounted)] = {};
  int otherFailed = 0;
  bool anyHeld = false;

  // In allow mode, a failing and a holding antivirus literal leave held[0] at 1 and the category
  // passes; a lone failing firewall literal makes allowFails true.
  void add(Category category, bool holds) {
    anyHeld = anyHeld || holds;
    if (category == Category::Other) {
      if (!holds) ++otherFailed;
      return;
    }
    const auto i = static_cast<size_t>(category);
    present[i] = true;
    if (holds) ++held[i];
  }
  [[nodiscard]] bool allowFails() const {
    // Any failed uncategorised literal fails the profile, while a counted category fails only when
    // it is present with no literal held.
    if (otherFailed > 0) return true;
    for (size_t i = 0; i < std::size(kCounted); ++i)
      if (present[i] && held[i] == 0) return true;
    return false;
  }
};

}  // namespace

namespace epc {

int judgeWithAgent(const char* decodedLiteral) {
  if (gEPCNewAgentSupport || !isOPSWATAttribute(decodedLiteral)) return epcProfileCheckNew(decodedLiteral);
  return epcProfileCheck(decodedLiteral);
}

int checkProfile(std::string_view conditions, int mode, std::string& recorded, const LiteralJudge& judge) {
  recorded.clear();
  Tally tally;
  size_t start = 0;
  while (start < conditions.size()) {
    // findUnescaped skips escaped separators, so they stay inside the literal.
    size_t end = findUnescaped(conditions, ';', start);
    if (end == std::string_view::npos) end = conditions.size();
    std::string_view literal = conditions.substr(start, end - start);
    // `rest` keeps everything from this literal to the end, for the error message only.
    const std::string_view rest = conditions.substr(start);
    start = end + 1;
    // Two separators in a row leave nothing to judge.
    if (literal.empty()) continue;
    // Literals longer than 1024 characters are cut before decoding, and a recorded literal holds
    // the cut text.
    literal = literal.substr(0, kMaxLiteral);

    const std::string decoded = decodeLiteral(literal);
    const int result = judge(decoded.c_str());
    // The first literal that cannot be judged stops the profile; literals already recorded stay in
    // `recorded`.
    if (result != 0 && result != 1) {
      CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:Encounter error durring check profile (%.*s)", "epcCheckProfile",
            static_cast<int>(rest.size()), rest.data());
      return -1;
    }
    const bool holds = result == 0;
    // An allow profile records the literals that fail and a deny profile those that hold, each
    // followed by ";".
    if ((mode == 0 && !holds) || (mode == 1 && holds)) recorded.append(literal).append(";");
    tally.add(categoryOf(literal), holds);
    if (holds)
      CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:EPC check successful for Literal: %.*s", "epcCheckProfile",
            static_cast<int>(literal.size()), literal.data());
    else
      CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:EPC check failed for Literal: %.*s", "epcCheckProfile",
            static_cast<int>(literal.size()), literal.data());
  }
  if (mode == 0) return tally.allowFails() ? 1 : 0;
  // A deny profile matches as soon as any literal holds.
  return tally.anyHeld ? 1 : 0;
}

int checkProfiles(std::string_view list, int mode, std::string& failureList, bool& stored, const LiteralJudge& judge) {
  stored = false;
  const size_t open = list.find('{');
  const size_t close = list.rfind('}');
  // Without a "{" before the last "}" there is nothing to judge, and `stored` stays false.
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return EPC_LIST_PASSED;
  const std::string_view body = list.substr(open + 1, close - open - 1);

  failureList.assign(1, '{');
  stored = true;
  bool anyEntry = false;
  bool anyFailed = false;
  size_t start = 0;
  while (start <= body.size()) {
    // A profile ends with an unescaped "]" directly followed by "|" (or with the list).
    size_t end = start;
    for (;;) {
      end = findUnescaped(body, ']', end);
      // A "]" not followed by "|" stays inside the profile; if none is found, the rest of the body
      // is one profile.
      if (end == std::string_view::npos || (end + 1 < body.size() && body[end + 1] == '|')) break;
      ++end;
    }
    const std::string_view profile =
        end == std::string_view::npos ? body.substr(start) : body.substr(start, end + 1 - start);
    // Adding 2 steps past "]|"; size + 1 ends the loop after the last profile.
    start = end == std::string_view::npos ? body.size() + 1 : end + 2;

    const size_t bracket = findUnescaped(profile, '[');
    if (bracket == std::string_view::npos) continue;
    const size_t closing = findUnescaped(profile, ']', bracket + 1);
    if (closing == std::string_view::npos) continue;
    // bracket - 1 drops the ":" before "[", so a name needs at least one character: for "av:[x]"
    // bracket is 3 and the name is "av", while ":[x]" is refused.
    if (bracket <= 1) {
      cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "EPC: failed to parse profile name");
      return EPC_LIST_NOT_EVALUABLE;
    }
    const std::string_view name = profile.substr(0, std::min(bracket - 1, kMaxProfileName));
    const std::string_view conditions = profile.substr(bracket + 1, closing - bracket - 1);
    // Profiles without "[...]" or with empty conditions are skipped and leave no entry in the
    // failure list.
    if (conditions.empty()) continue;

    std::string recorded;
    const int result = checkProfile(conditions, mode, recorded, judge);
    if (anyEntry) failureList += "|";
    anyEntry = true;
    failureList.append(name).append(":[");
    // For example, an allow profile "av:[a;b]" in which only b fails adds "av:[b;]" to the failure
    // list.
    if (result == 1) {
      CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:Epc check faild with profiles <%s>", "epcCheckProfiles", recorded.c_str());
      failureList += recorded;
      anyFailed = true;
    } else if (result == -1) {
      CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:%s", "epcCheckProfiles", "End Point Security check profile error.");
      return EPC_LIST_NOT_EVALUABLE;
    }
    failureList += "]";
  }
  failureList += "}";
  return anyFailed ? EPC_LIST_FAILED : EPC_LIST_PASSED;
}

}  // namespace epc

int epcCheckProfile(const char* conditions, int mode, MallocPtr<char>* recorded) {
  std::string text;
  const int result = epc::checkProfile(conditions ? conditions : "", mode, text, epc::judgeWithAgent);
  // The recorded text is copied even when the profile could not be judged.
  if (recorded) *recorded = epc::mallocCopy(text);
  return result;
}

int epcCheckProfiles(const char* list, int mode, MallocPtr<char>* failureList) {
  if (!list || !*list) return EPC_LIST_PASSED;
  std::string text;
  bool stored = false;
  const int result = epc::checkProfiles(list, mode, text, stored, epc::judgeWithAgent);
  // A list that could not be judged leaves no failure list for the caller to report.
  if (stored && failureList && result != EPC_LIST_NOT_EVALUABLE) *failureList = epc::mallocCopy(text);
  return result;
}
