/*
 * Tests the builders that turn an encoded failure literal "Literal,KEYWORD,..." into a line for
 * the user. EPCGetReadableString picks the builder from the keyword, and the deny flag chooses
 * allow or deny wording. Its third argument chooses the detailed form, which lists the literal's
 * parts in braces, or the simple form, a fixed sentence per keyword. An unknown keyword gives null
 * in either form, and detailed texts are cut to a fixed length.
 */
#include "core/epc/epc_readable.h"

#include <gtest/gtest.h>

#include <string>

#include "core/epc/epc_messages.h"

namespace {

std::string text(const MallocPtr<char>& p) { return p ? p.get() : "<null>"; }

// In the antivirus literal, the fields after 1 are names, then an operator and version, an
// operator and days since the signature update, an operator and days since the scan, and TRUE for
// realtime protection. An unknown operator drops only its own part, and empty fields add nothing.
// For certificates, FALSE in an allow list reads as system or user store and TRUE as system store.
// A deny list gets no store text, which leaves a leading ", Issuer".
TEST(EpcReadable, DetailedBuildersFollowTheirParts) {
  struct Case {
    const char* name;
    const char* literal;  // encoded, as it stands in a failure list
    int deny;
    const char* want;
  };
  const Case kCases[] = {
      {"antivirus with every part", "Literal,OPSWATAV,1,Norton,McAfee,>=,4,<,7,<,30,TRUE", 0,
       "-Antivirus required: {Norton, McAfee, Version equal or greater than 4, Signatures updated less than 7 days, "
       "File system scaned less than 30 days, Realtime protection required}"},
      {"antivirus: an unknown operator leaves its part out", "Literal,OPSWATAV,1,Norton,,=>,4,,,,,FALSE", 1,
       "-Antivirus found not allowed: {Norton}"},
      {"antispyware", "Literal,OPSWATAS,1,Spybot", 0, "-Antispyware required: {Spybot}"},
      {"antivirus wins over file", "Literal,OPSWATAV,1,FILE Guard", 0, "-Antivirus required: {FILE Guard}"},
      {"firewall", "Literal,OPSWATPFW,1,ufw,,>,1", 1, "-Firewall cannot match: {ufw, Version greater than 1}"},
      {"application", "Literal,PROCESS,sshd", 0, "-Application missing: {sshd}"},
      {"certificate, allow, user store too", "Literal,CERTIFICATE,c,FALSE,x,Corp CA", 0,
       "-Certificate not found: {Search system or user store, Issuer: Corp CA}"},
      {"certificate, allow, system store", "Literal,CERTIFICATE,c,TRUE", 0, "-Certificate not found: {Search system store}"},
      {"certificate, deny: no store text", "Literal,CERTIFICATE,c,FALSE,x,Corp CA", 1,
       "-Certificate not allowed: {, Issuer: Corp CA}"},
      {"directory", "Literal,DIRECTORY,/opt/corp", 1, "-Directory not allowed: {/opt/corp}"},
      {"equipment id", "Literal,EQUIPMENTID,ab-12", 1, "-Equipment ID cannot have the following value(s): {ab-12}"},
      {"file, last modified", "Literal,FILE,/etc/corp,,,<,2024-01-01,30d", 0,
       "-File not found: {/etc/corp, Last modified less than 30 days 2024-01-01}"},
      {"file, size and hash", "Literal,FILE,/etc/corp,>=,100,,,,abc123", 1,
       "-File cannot have the following value(s): {/etc/corp, Size equal or greater than 100 bytes, Hash value is "
       "abc123}"},
      {"file, catalog", "Literal,FILE,/etc/corp,,,,,7,WINDOWS_CATALOG", 0,
       "-File not found: {/etc/corp, Last modified  7 days , Need to be system files}"},
      {"domain", "Literal,USERDOMAIN,CORP", 0, "-System must be part of domain: {CORP}"},
      {"registry, decoded on the way", "Literal,REGISTRY,HKLM\\\\Soft\\:x,Val,42,=", 0,
       "-Registry entry not found: {Key name: HKLM\\Soft:x, Value name: Val, Data equal 42}"},
      {"system version with service pack", "Literal,OSVERSION,>=,5.10,2", 0,
       "-Linux kernel version required: {Version equal or greater than 5.10, SP2}"},
      {"system version, service pack only", "Literal,OSVERSION,,,2", 1, "-Linux kernel version cannot be: {, SP2}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The third argument, 1, asks for the detailed form.
    EXPECT_EQ(text(EPCGetReadableString(c.literal, c.deny, 1)), c.want);
  }
  // An unknown keyword gives null in both the detailed and the simple form.
  EXPECT_EQ(EPCGetReadableString("Literal,UNKNOWN,x", 0, 1), nullptr);
  EXPECT_EQ(EPCGetReadableString("Literal,UNKNOWN,x", 0, 0), nullptr);
}

// The literal is built as "Literal,KEYWORD,x". Equipment ID and OS version use one sentence for
// both flags. The simple OS-version text names Windows, while the detailed one names the Linux
// kernel.
TEST(EpcReadable, SimpleFormPerCategory) {
  struct Case {
    const char* keyword;
    const char* allow;
    const char* deny;
  };
  const Case kCases[] = {
      {"OPSWATAV", "-Antivirus required.", "-Antivirus found not allowed."},
      {"OPSWATAS", "-Antispyware required.", "-Antispyware found not allowed."},
      {"OPSWATPFW", "-Firewall required.", "-Firewall cannot match."},
      {"PROCESS", "-Application missing.", "-Application not allowed."},
      {"CERTIFICATE", "-Certificate not found.", "-Certificate not allowed."},
      {"DIRECTORY", "-Directory missing.", "-Directory not allowed."},
      {"EQUIPMENTID", "-Equipment ID does not match.", "-Equipment ID does not match."},
      {"FILE", "-File not found.", "-File cannot matched."},
      {"USERDOMAIN", "-System must be part of domain.", "-System cannot join specified domain."},
      {"REGISTRY", "-Registry entry not found.", "-Registry entry cannot match."},
      {"OSVERSION", "-Windows version not match.", "-Windows version not match."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.keyword);
    const std::string literal = std::string("Literal,") + c.keyword + ",x";
    EXPECT_EQ(text(EPCGetReadableString(literal.c_str(), 0, 0)), c.allow);
    EXPECT_EQ(text(EPCGetReadableString(literal.c_str(), 1, 0)), c.deny);
  }
  // The simple builders can also be called directly, and the antivirus allow text equals the
  // EPCLogAV_Allow_Simple constant.
  EXPECT_EQ(text(GetReadableFILE_NoDetail(1)), "-File cannot matched.");
  EXPECT_EQ(text(GetReadableAV_NoDetail(0)), EPCLogAV_Allow_Simple);
}

// Two 3000-character names push the antivirus text to its cut at 1023 characters, and its opening
// must survive the cut. The domain text is cut at 511. The short domain case below stays whole,
// and in the deny form it reads "cannot be in domain".
TEST(EpcReadable, TextsStayWithinTheirBuffers) {
  const std::string huge(3000, 'n');
  const std::string av = "Literal,OPSWATAV,1," + huge + "," + huge;
  const std::string built = text(GetReadableAV(av.c_str(), 0, 0));
  EXPECT_EQ(built.size(), 1023u);
  EXPECT_EQ(built.substr(0, 22), "-Antivirus required: {");
  const std::string domain = "Literal,USERDOMAIN," + huge;
  EXPECT_EQ(text(GetReadableDOM(domain.c_str(), 0)).size(), 511u);
  // Below the limit nothing is cut.
  EXPECT_EQ(text(GetReadableDOM("Literal,USERDOMAIN,CORP", 1)), "-System cannot be in domain: {CORP}");
}

}  // namespace
