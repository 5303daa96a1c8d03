// Endpoint control: the policy answer (its profile lists and settings), the literal encoding, field
// access and readable texts, and the evaluation of profile lists.
//
// The input is the raw policy answer. Its allow and deny values are then evaluated as the client
// evaluates them, with judges that answer every condition the same way or by a rule of the
// condition's text, and every ";"-separated piece of them is also taken as a literal.
//
// Properties:
//  - the policy agrees with the header model (first occurrence, value up to CR LF, numbers from at
//    most four characters as atoi reads them);
//  - encoding escapes exactly the eight structural characters and decodes back; decoding drops one
//    backslash and keeps what follows; fields and comparison words agree with simple models;
//  - a readable text exists exactly when the literal names a category, starts with that category's
//    header (or is its simple text) and stays within its buffer;
//  - evaluation: a list that cannot hold a profile is not evaluated; a list whose every condition
//    holds never fails as an allow list and, when anything was judged, fails as a deny list (and
//    the reverse when nothing holds); an unjudgeable condition makes the list unevaluable; every
//    literal in a failure list is one of the list's own.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/epc/epc_evaluation.h"
#include "core/epc/epc_literals.h"
#include "core/epc/epc_policy.h"
#include "core/epc/epc_readable.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/models.h"

namespace {

using namespace fuzzmodel;

constexpr std::string_view kSpecial = "{[:;|\\]}";

int number(const std::string& text, const char* name) {
  const std::optional<std::string> v = header(text, name);
  return v ? atoi(cut(*v, 4).c_str()) : 0;
}

void checkPolicy(const std::string& answer) {
  const epc::Policy p = epc::parsePolicy(answer);
  FUZZ_CHECK_EQ(p.allow.value_or("<none>"), header(answer, "X-ZN-sslvpnnac-allow:").value_or("<none>"));
  FUZZ_CHECK_EQ(p.deny.value_or("<none>"), header(answer, "X-ZN-sslvpnnac-deny:").value_or("<none>"));
  FUZZ_CHECK_EQ(p.recurringMode, number(answer, "X-ZN-recurring-mode:"));
  FUZZ_CHECK_EQ(p.recurringPeriod, number(answer, "X-ZN-recurring-period:"));
  FUZZ_CHECK_EQ(p.logDetail, number(answer, "X-ZN-log-detail-message:"));
  FUZZ_CHECK_EQ(p.showCustomMsg, number(answer, "X-ZN-show-custom-message:"));
}

std::string modelDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && ++i == text.size()) break;
    out += text[i];
  }
  return out;
}

void checkLiteral(const std::string& raw) {
  const std::string text = raw.substr(0, raw.find('\0'));  // the C functions see a C text
  const std::string encoded = epc::encodeLiteral(text);
  std::string want;
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) want += '\\';
    want += c;
  }
  FUZZ_CHECK_EQ(encoded, want);
  FUZZ_CHECK_EQ(epc::decodeLiteral(encoded), text);
  const std::string decoded = epc::decodeLiteral(text);
  FUZZ_CHECK_EQ(decoded, modelDecode(text));
  MallocPtr<char> cDecoded = DecodeEpcLiteral(text.c_str());
  FUZZ_CHECK_EQ(cDecoded != nullptr, !text.empty());
  if (cDecoded) FUZZ_CHECK_EQ(std::string(cDecoded.get()), decoded.substr(0, decoded.find('\0')));

  // Fields split at ",": present and not empty.
  std::vector<std::string> fields(1);
  for (char c : decoded) {
    if (c == ',') fields.emplace_back();
    else fields.back() += c;
  }
  for (int i = -1; i <= static_cast<int>(fields.size()); ++i) {
    const std::optional<std::string_view> f = epc::literalField(decoded, ',', i);
    const bool present = i >= 0 && i < static_cast<int>(fields.size()) && !fields[static_cast<size_t>(i)].empty();
    FUZZ_CHECK_EQ(f.has_value(), present);
    if (f) FUZZ_CHECK_EQ(std::string(*f), fields[static_cast<size_t>(i)]);
  }

  // Readable texts: by the first category keyword the decoded text holds.
  struct Category {
    const char* keyword;
    const char* headers[2];
    const char* simple[2];
  };
  static const Category kCategories[] = {
      {"OPSWATAV", {"-Antivirus required: ", "-Antivirus found not allowed: "}, {"-Antivirus required.", "-Antivirus found not allowed."}},
      {"OPSWATAS", {"-Antispyware required: ", "-Antispyware found not allowed: "}, {"-Antispyware required.", "-Antispyware found not allowed."}},
      {"OPSWATPFW", {"-Firewall required: ", "-Firewall cannot match: "}, {"-Firewall required.", "-Firewall cannot match."}},
      {"PROCESS", {"-Application missing: ", "-Application not allowed: "}, {"-Application missing.", "-Application not allowed."}},
      {"CERTIFICATE", {"-Certificate not found: ", "-Certificate not allowed: "}, {"-Certificate not found.", "-Certificate not allowed."}},
      {"DIRECTORY", {"-Directory missing: ", "-Directory not allowed: "}, {"-Directory missing.", "-Directory not allowed."}},
      {"EQUIPMENTID", {"-Equipment ID does not match: ", "-Equipment ID cannot have the following value(s): "}, {"-Equipment ID does not match.", "-Equipment ID does not match."}},
      {"FILE", {"-File not found: ", "-File cannot have the following value(s): "}, {"-File not found.", "-File cannot matched."}},
      {"USERDOMAIN", {"-System must be part of domain: ", "-System cannot be in domain: "}, {"-System must be part of domain.", "-System cannot join specified domain."}},
      {"REGISTRY", {"-Registry entry not found: ", "-Registry entry not allowed: "}, {"-Registry entry not found.", "-Registry entry cannot match."}},
      {"OSVERSION", {"-Linux kernel version required: ", "-Linux kernel version cannot be: "}, {"-Windows version not match.", "-Windows version not match."}},
  };
  const std::string cText = decoded.substr(0, decoded.find('\0'));
  const Category* category = nullptr;
  for (const Category& c : kCategories)
    if (!category && cText.find(c.keyword) != std::string::npos) category = &c;
  for (int deny : {0, 1}) {
    for (int detailed : {0, 1}) {
      MallocPtr<char> readable = EPCGetReadableString(text.c_str(), deny, detailed);
      FUZZ_CHECK_EQ(readable != nullptr, category != nullptr);
      if (!readable) continue;
      const std::string r(readable.get());
      FUZZ_CHECK(r.size() < 1024);
      if (detailed) {
        FUZZ_CHECK(r.starts_with(category->headers[deny]));
        FUZZ_CHECK(r.ends_with("}"));
      } else {
        FUZZ_CHECK_EQ(r, std::string(category->simple[deny]));
      }
    }
  }
}

// Evaluates `list` with a judge that answers `always` (or by the text when `always` is 2).
struct Evaluation {
  int result;
  bool stored;
  std::string failures;
  int judged = 0;
};

Evaluation evaluate(const std::string& list, int mode, int always) {
  Evaluation e{};
  auto judge = [&](const char* decoded) {
    ++e.judged;
    if (always != 2) return always;
    const size_t n = strlen(decoded);
    return n % 3 == 0 ? 0 : (n % 3 == 1 ? 1 : (strstr(decoded, "ERR") ? -1 : 0));
  };
  e.result = epc::checkProfiles(list, mode, e.failures, e.stored, judge);
  return e;
}

void checkEvaluation(const std::string& list) {
  const size_t close = list.rfind('}');
  const bool evaluable = !list.empty() && close != std::string::npos && list.find('{') < close;
  for (int mode : {0, 1}) {
    for (int always : {0, 1, -1, 2}) {
      const Evaluation e = evaluate(list, mode, always);
      FUZZ_CHECK(e.result == EPC_LIST_PASSED || e.result == EPC_LIST_NOT_EVALUABLE || e.result == EPC_LIST_FAILED);
      if (!evaluable) {
        FUZZ_CHECK_EQ(e.result, static_cast<int>(EPC_LIST_PASSED));
        FUZZ_CHECK(!e.stored && e.judged == 0);
        continue;
      }
      if (e.result == EPC_LIST_NOT_EVALUABLE) continue;  // a profile without a name, or -1
      FUZZ_CHECK(e.stored);
      FUZZ_CHECK(e.failures.starts_with("{") && e.failures.ends_with("}"));
      if (always == -1) FUZZ_CHECK_EQ(e.judged, 0);  // anything judged would have made it unevaluable
      const bool holdsAll = always == 0, holdsNone = always == 1;
      if ((holdsAll && mode == 0) || (holdsNone && mode == 1)) FUZZ_CHECK_EQ(e.result, static_cast<int>(EPC_LIST_PASSED));
      if ((holdsAll && mode == 1) || (holdsNone && mode == 0))
        FUZZ_CHECK_EQ(e.result, e.judged > 0 ? static_cast<int>(EPC_LIST_FAILED) : static_cast<int>(EPC_LIST_PASSED));
      if (e.result == EPC_LIST_FAILED) FUZZ_CHECK(e.judged > 0);
      // Every literal recorded (each ended by ";" inside an entry's brackets) is one of the list's.
      for (size_t open = e.failures.find(":["); open != std::string::npos; open = e.failures.find(":[", open + 2)) {
        const size_t end = e.failures.find(']', open);
        if (end == std::string::npos) break;
        const std::string recorded = e.failures.substr(open + 2, end - open - 2);
        size_t start = 0;
        for (size_t semi; (semi = recorded.find(';', start)) != std::string::npos; start = semi + 1) {
          const std::string literal = recorded.substr(start, semi - start);
          if (!literal.empty() && literal.find('\\') == std::string::npos)
            FUZZ_CHECK(list.find(literal) != std::string::npos);
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzzsupport::quietStdout(), true);
  (void)quiet;
  const std::string answer(reinterpret_cast<const char*>(data), size);
  checkPolicy(answer);
  const epc::Policy p = epc::parsePolicy(answer);
  for (const std::optional<std::string>* list : {&p.allow, &p.deny}) {
    if (!*list) continue;
    checkEvaluation(**list);
    size_t start = 0;
    int pieces = 0;
    for (size_t semi; (semi = (*list)->find(';', start)) != std::string::npos && pieces < 16; start = semi + 1, ++pieces)
      checkLiteral((*list)->substr(start, semi - start));
    checkLiteral((*list)->substr(start));
  }
  for (const char* op : {">", ">=", "=", "<", "<=", "=>", "", "=<", "> "}) {
    MallocPtr<char> word = GetCompareString(op);
    const std::optional<std::string_view> w = epc::compareWord(op);
    FUZZ_CHECK_EQ(word != nullptr, w.has_value());
    const std::string_view o(op);
    FUZZ_CHECK_EQ(w.has_value(), o == ">" || o == ">=" || o == "=" || o == "<" || o == "<=");
  }
  return 0;
}
