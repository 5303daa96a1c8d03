/*
 * Turns an endpoint-control condition literal into a sentence for the logs, either a one-sentence
 * simple form or a detailed one built from the literal's comma-separated fields.
 * EPCGetReadableString decodes the literal and finds its category by the first kCategories keyword
 * present in the text. It then calls that category's detailed builder or copies its simple allow
 * or deny text. Each detailed builder reads numbered fields through Fields, turns operator fields
 * into words, fills the message templates with fill and collects the parts in a Readable, which
 * bounds the length and returns a malloc'd copy.
 */
#include "core/epc/epc_readable.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/epc/epc_literals.h"
#include "core/epc/epc_messages.h"

namespace {

using Field = std::optional<std::string_view>;

// The size, NUL included, of the buffer a detailed text is bounded to. Domain texts use the
// smaller kDomainReadableSize.
constexpr size_t kReadableSize = 1024;
constexpr size_t kDomainReadableSize = 512;

// Fills each "%s" of `format` in turn. The values come from the appliance, so they are never used
// as a format themselves.
std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // Only "%s" is replaced, one value at a time in order. Any other '%' is copied as it is, and a
    // "%s" left without a value is dropped: fill("%s over %s", {"a"}) gives "a over ".
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (value != values.end()) out.append(*value++);
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// One detailed text: the header, "{", the parts, "}". A part is added only while the text is still
// shorter than the buffer the text has always been built in; the result is cut to fit that buffer.
class Readable {
 public:
  Readable(std::string_view header, size_t size = kReadableSize) : size_(size) {
    add(header);
    add(EPCBegin);
  }
  void add(std::string_view part) {
    // The check comes before the append, so the last part added may run past size_; finish cuts
    // the text back.
    if (text_.size() < size_) text_.append(part);
  }
  // A part behind the joining text, both added as one.
  void joined(std::string_view part) { add(std::string(EPCJoint).append(part)); }
  MallocPtr<char> finish() {
    add(EPCEnd);
    // Cut to size_ - 1 characters, the room a size_ buffer leaves beside its NUL: with 1024, at
    // most 1023 characters.
    if (text_.size() > size_ - 1) text_.resize(size_ - 1);
    return epc::mallocCopy(text_);
  }

 private:
  std::string text_;
  size_t size_;
};

class Fields {
 public:
  explicit Fields(const char* decoded) : text_(decoded ? decoded : "") {}
  // Fields are counted from 0 and split at commas; a missing or empty field is nullopt.
  [[nodiscard]] Field operator[](int i) const { return epc::literalField(text_, ',', i); }
  [[nodiscard]] Field cmp(int i) const {
    const Field op = (*this)[i];
    // A missing operator field and one that is not one of the five known operators both give
    // nullopt, and the caller then skips that part.
    return op ? epc::compareWord(*op) : std::nullopt;
  }

 private:
  std::string_view text_;
};

// Any non-zero deny picks the deny text.
const char* pick(int deny, const char* allow, const char* denyText) { return deny ? denyText : allow; }

// The builders whose only part is field 2.
MallocPtr<char> nameOnly(const char* decoded, const char* header, size_t size = kReadableSize) {
  const Fields f(decoded);
  Readable r(header, size);
  if (f[2]) r.add(*f[2]);
  return r.finish();
}

// What the readable text of a category is made from: the keyword that marks it, its detailed
// builder and its simple texts. The order is the order in which keywords are tried.
struct Category {
  const char* keyword;
  // Receives the decoded literal, not the encoded one, together with the caller's deny flag.
  MallocPtr<char> (*detailed)(const char* decodedLiteral, int deny);
  const char* const* simpleAllow;
  const char* const* simpleDeny;
};

// The first keyword found anywhere in the decoded literal wins, so the order decides what happens
// to a literal that contains several keywords. OPSWATAV builds with GetReadableAV with antispyware
// 0.
const Category kCategories[] = {
    {"OPSWATAV", [](const char* d, int deny) { return GetReadableAV(d, deny, 0); }, &EPCLogAV_Allow_Simple,
     &EPCLogAV_Deny_Simple},
    {"OPSWATAS", GetReadableAS, &EPCLogAS_Allow_Simple, &EPCLogAS_Deny_Simple},
    {"OPSWATPFW", GetReadablePFW, &EPCLogPFW_Allow_Simple, &EPCLogPFW_Deny_Simple},
    {"PROCESS", GetReadableAPP, &EPCLogAPP_Allow_Simple, &EPCLogAPP_Deny_Simple},
    {"CERTIFICATE", GetReadableCERT, &EPCLogCERT_Allow_Simple, &EPCLogCERT_Deny_Simple},
    {"DIRECTORY", GetReadableDIR, &EPCLogDIR_Allow_Simple, &EPCLogDIR_Deny_Simple},
    {"EQUIPMENTID", GetReadableEID, &EPCLogEID_Allow_Simple, &EPCLogEID_Deny_Simple},
    {"FILE", GetReadableFILE, &EPCLogFILE_Allow_Simple, &EPCLogFILE_Deny_Simple},
    {"USERDOMAIN", GetReadableDOM, &EPCLogDOM_Allow_Simple, &EPCLogDOM_Deny_Simple},
    {"REGISTRY", GetReadableREG, &EPCLogREG_Allow_Simple, &EPCLogREG_Deny_Simple},
    {"OSVERSION", GetReadableOSVER, &EPCLogOSVER_Allow_Simple, &EPCLogOSVER_Deny_Simple},
};

MallocPtr<char> simpleText(int deny, const char* allow, const char* denyText) {
  return epc::mallocCopy(pick(deny, allow, denyText));
}

}  // namespace

MallocPtr<char> EPCGetReadableString(const char* literal, int deny, int detailed) {
  if (!literal) return nullptr;
  // Keywords are looked for in the decoded text, and the detailed builders receive the decoded
  // text as well.
  const std::string decoded = epc::decodeLiteral(literal);
  for (const Category& c : kCategories) {
    if (decoded.find(c.keyword) == std::string::npos) continue;
    if (detailed) return c.detailed(decoded.c_str(), deny);
    return simpleText(deny, *c.simpleAllow, *c.simpleDeny);
  }
  // A literal that contains none of the keywords has no readable text.
  return nullptr;
}

MallocPtr<char> GetReadableAV(const char* decodedLiteral, int deny, int antispyware) {
  const Fields f(decodedLiteral);
  // antispyware only chooses the header; both forms read the same fields.
  Readable r(antispyware ? pick(deny, EPCLogFormatAS_Allow, EPCLogFormatAS_Deny)
                         : pick(deny, EPCLogFormatAV_Allow, EPCLogFormatAV_Deny));
  // Field 3 follows the header directly, and each later part comes after the joining text.
  if (f[3]) r.add(*f[3]);
  if (f[4]) r.joined(*f[4]);
  // A comparison part needs both its operator word and its value. For fields 5 and 6 of ">=" and
  // "4.0", the version template gets "equal or greater than" and "4.0".
  if (f.cmp(5) && f[6]) r.joined(fill(EPCLogFormatAVAS_Version, {*f.cmp(5), *f[6]}));
  if (f.cmp(7) && f[8]) r.joined(fill(EPCLogFormatAVAS_Update, {*f.cmp(7), *f[8]}));
  if (f.cmp(9) && f[10]) r.joined(fill(EPCLogFormatAVAS_LastScan, {*f.cmp(9), *f[10]}));
  // Only the exact text TRUE adds EPCLogFormatAVAS_RTP; a missing field compares unequal.
  if (f[11] == "TRUE") r.joined(EPCLogFormatAVAS_RTP);
  return r.finish();
}

MallocPtr<char> GetReadableAS(const char* decodedLiteral, int deny) { return GetReadableAV(decodedLiteral, deny, 1); }

MallocPtr<char> GetReadablePFW(const char* decodedLiteral, int deny) {
  const Fields f(decodedLiteral);
  Readable r(pick(deny, EPCLogFormatPFW_Allow, EPCLogFormatPFW_Deny));
  if (f[3]) r.add(*f[3]);
  if (f[4]) r.joined(*f[4]);
  if (f.cmp(5) && f[6]) r.joined(fill(EPCLogFormatPFW_Version, {*f.cmp(5), *f[6]}));
  return r.finish();
}

MallocPtr<char> GetReadableAPP(const char* decodedLiteral, int deny) {
  return nameOnly(decodedLiteral, pick(deny, EPCLogFormatAPP_Allow, EPCLogFormatAPP_Deny));
}

MallocPtr<char> GetReadableCERT(const char* decodedLiteral, int deny) {
  const Fields f(decodedLiteral);
  Readable r(pick(deny, EPCLogFormatCERT_Allow, EPCLogFormatCERT_Deny));
  // Which stores are searched matters only for a certificate the host must have.
  if (!deny && f[3]) r.add(*f[3] == "FALSE" ? EPCLogFormatCERT_SystemOrUser : EPCLogFormatCERT_System);
  // Field 4 is not read here; field 5 fills the issuer template.
  if (f[5]) r.joined(fill(EPCLogFormatCERT_Issuer, {*f[5]}));
  return r.finish();
}

MallocPtr<char> GetReadableDIR(const char* decodedLiteral, int deny) {
  return nameOnly(decodedLiteral, pick(deny, EPCLogFormatDIR_Allow, EPCLogFormatDIR_Deny));
}

MallocPtr<char> GetReadableEID(const char* decodedLiteral, int deny) {
  return nameOnly(decodedLiteral, pick(deny, EPCLogFormatEID_Allow, EPCLogFormatEID_Deny));
}

MallocPtr<char> GetReadableFILE(const char* decodedLiteral, int deny) {
  const Fields f(decodedLiteral);
  Readable r(pick(deny, EPCLogFormatFILE_Allow, EPCLogFormatFILE_Deny));
  if (f[2]) r.add(*f[2]);
  if (f.cmp(3) && f[4]) r.joined(fill(EPCLogFormatFILE_Size, {*f.cmp(3), *f[4]}));
  if (f[7] || f[6]) {
    // The age is sent as "<n>d".
    std::string age;
    // Field 7 is cut at its first 'd': "30d" gives "30 days", and a value with no 'd' is used
    // whole.
    if (f[7]) age = std::string(f[7]->substr(0, f[7]->find('d'))) + " days";
    // The date template always gets three values: the word for field 5's operator or an empty one,
    // the age (empty when field 7 is missing), and field 6 or an empty one.
    r.joined(fill(EPCLogFormatFILE_Date, {f.cmp(5).value_or(""), age, f[6].value_or("")}));
  }
  // The exact text WINDOWS_CATALOG picks the catalog sentence; any other value goes into the MD5
  // template.
  if (f[8]) r.joined(*f[8] == "WINDOWS_CATALOG" ? std::string(EPCLogFormatFILE_Catalog) : fill(EPCLogFormatFILE_MD5, {*f[8]}));
  return r.finish();
}

MallocPtr<char> GetReadableDOM(const char* decodedLiteral, int deny) {
  // The domain text is bounded to 512 bytes with its NUL, instead of 1024.
  return nameOnly(decodedLiteral, pick(deny, EPCLogFormatDOM_Allow, EPCLogFormatDOM_Deny), kDomainReadableSize);
}

MallocPtr<char> GetReadableREG(const char* decodedLiteral, int deny) {
  const Fields f(decodedLiteral);
  Readable r(pick(deny, EPCLogFormatREG_Allow, EPCLogFormatREG_Deny));
  if (f[2]) r.add(fill(EPCLogFormatREG_Key, {*f[2]}));
  if (f[3]) r.joined(fill(EPCLogFormatREG_Value, {*f[3]}));
  // Here the operator is field 5 and the value is field 4, the reverse of the order the other
  // builders read.
  if (f.cmp(5) && f[4]) r.joined(fill(EPCLogFormatREG_Data, {*f.cmp(5), *f[4]}));
  return r.finish();
}

MallocPtr<char> GetReadableOSVER(const char* decodedLiteral, int deny) {
  const Fields f(decodedLiteral);
  Readable r(pick(deny, EPCLogFormatOSVER_Allow_Linux, EPCLogFormatOSVER_Deny_Linux));
  // The version part is added without the joining text, since it is the first part after the
  // header.
  if (f.cmp(2) && f[3]) r.add(fill(EPCLogFormatOSVER_Version, {*f.cmp(2), *f[3]}));
  if (f[4]) r.joined(fill(EPCLogFormatOSVER_SP, {*f[4]}));
  return r.finish();
}

// The simple forms need no literal: each copies its category's allow or deny sentence.
MallocPtr<char> GetReadableAV_NoDetail(int deny) { return simpleText(deny, EPCLogAV_Allow_Simple, EPCLogAV_Deny_Simple); }
MallocPtr<char> GetReadablePFW_NoDetail(int deny) {
  return simpleText(deny, EPCLogPFW_Allow_Simple, EPCLogPFW_Deny_Simple);
}
MallocPtr<char> GetReadableAPP_NoDetail(int deny) {
  return simpleText(deny, EPCLogAPP_Allow_Simple, EPCLogAPP_Deny_Simple);
}
MallocPtr<char> GetReadableCERT_NoDetail(int deny) {
  return simpleText(deny, EPCLogCERT_Allow_Simple, EPCLogCERT_Deny_Simple);
}
MallocPtr<char> GetReadableDIR_NoDetail(int deny) {
  return simpleText(deny, EPCLogDIR_Allow_Simple, EPCLogDIR_Deny_Simple);
}
MallocPtr<char> GetReadableEID_NoDetail(int deny) {
  return simpleText(deny, EPCLogEID_Allow_Simple, EPCLogEID_Deny_Simple);
}
MallocPtr<char> GetReadableFILE_NoDetail(int deny) {
  return simpleText(deny, EPCLogFILE_Allow_Simple, EPCLogFILE_Deny_Simple);
}
MallocPtr<char> GetReadableDOM_NoDetail(int deny) {
  return simpleText(deny, EPCLogDOM_Allow_Simple, EPCLogDOM_Deny_Simple);
}
MallocPtr<char> GetReadableREG_NoDetail(int deny) {
  return simpleText(deny, EPCLogREG_Allow_Simple, EPCLogREG_Deny_Simple);
}
MallocPtr<char> GetReadableOSVER_NoDetail(int deny) {
  return simpleText(deny, EPCLogOSVER_Allow_Simple, EPCLogOSVER_Deny_Simple);
}
