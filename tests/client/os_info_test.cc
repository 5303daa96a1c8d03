/*
 * Tests getOsInfo, which takes the device id, OS name and OS version from the agent library and
 * returns them as JSON with a fixed "os" value, and osInfoJson, which escapes those values. The
 * fixture unsets SUDO_UID and SUDO_GID and unloads the agent library before and after each test.
 * As a result, each test sees only the library it installs under its own home directory.
 */
#include "core/client/os_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/epc/epc_agent.h"
#include "tests/support/test_archives.h"
#include "tests/support/test_pki.h"

namespace {

class OsInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"SUDO_UID", "SUDO_GID"}) unsetenv(name);
    epcUnloadAgentLibrary();
  }
  void TearDown() override { epcUnloadAgentLibrary(); }
  std::string info() {
    MallocPtr<char> out;
    EXPECT_EQ(getOsInfo(&out), 1);
    return out ? out.get() : "<null>";
  }
  cvtest::HomeDir home_;
};

TEST_F(OsInfo, AgentAnswersAreEscaped) {
  // Answer lines take the form "osinfo N value": 0 fills deviceid, 1 fills the OS version and 2
  // fills the OS name, while the line with 4 does not appear in the output.
  cvtest::installAgentLibrary(home_.path() + "/.quenzor/EPC", "4.3.10",
                              "osinfo 0 id\"with\\quote\nosinfo 1 6.1.0\nosinfo 2 Debian \"bookworm\"\nosinfo 4 unused\n");
  EXPECT_EQ(info(),
            "{\"os\":\"OSX\",\"deviceid\":\"id\\\"with\\\\quote\",\"detail\":{\"OS Name\":\"Debian \\\"bookworm\\\"\","
            "\"OS version\":\"6.1.0\"}}");
}

TEST_F(OsInfo, WithoutAnAgentTheValuesAreEmpty) {
  EXPECT_EQ(info(), "{\"os\":\"OSX\",\"deviceid\":\"\",\"detail\":{\"OS Name\":\"\",\"OS version\":\"\"}}");
}

TEST(OsInfoJson, ControlCharactersAndTheLongestValuesStayValid) {
  EXPECT_EQ(os_info_internal::osInfoJson("a\x01\n\tb", "", ""),
            "{\"os\":\"OSX\",\"deviceid\":\"a\\u0001\\n\\tb\",\"detail\":{\"OS Name\":\"\",\"OS version\":\"\"}}");
  // Three answers of 255 characters that each grow sixfold: the text still fits and is never cut
  // inside an escape.
  const std::string worst(255, '\x1f');
  const std::string json = os_info_internal::osInfoJson(worst, worst, worst);
  EXPECT_LT(json.size(), kOsInfoSize);
  EXPECT_TRUE(json.ends_with("\\u001f\"}}")) << json.substr(json.size() - 20);
  EXPECT_NE(json.find("\\u001f\",\"detail\""), std::string::npos);
}

}  // namespace
