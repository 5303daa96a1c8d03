/*
 * Tests the EPC agent's version handling, its archive readers and its download-and-install path.
 * The version, package-name and archive tests call pure functions directly. The EpcInstall fixture
 * queues one scripted appliance reply and then calls installEpcAgent with the fixture's context,
 * host and token. Each test then checks the captured stdout, the recorded request, the agent
 * directory and any download files left in /tmp. getEpcInstallVersion reads back what the install
 * wrote, so in each test it runs after the install.
 */
#include "core/epc/epc_install.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>
#include <string>

#include "core/epc/agent_archive.h"
#include "tests/epc/epc_fixture.h"
#include "tests/support/test_archives.h"

namespace {

using cvtest::ArchiveEntry;
using cvtest::Exchange;
using epctest::EpcTest;
using Kind = ArchiveEntry::Kind;

// The cases show how versions compare. "4.9" against "4.10" gives -1, so components compare as
// numbers, not as text. "4.3.0" against "4.3" gives 1, so an extra zero component still makes a
// version greater. A trailing newline on one side does not change equality.
TEST(EpcVersion, Comparison) {
  struct Case {
    const char* server;
    const char* local;
    int want;
  };
  const Case kCases[] = {
      {"4.3.10", "4.3.9", 1}, {"4.3", "4.3.1", -1},   {"4.3.1", "4.3", 1},   {"4.3.1", "4.3.1", 0},
      {"5", "4.9.9", 1},      {"4.9", "4.10", -1},    {"4.3.0", "4.3", 1},   {"", "", 0},
      {"1.2.3\n", "1.2.3", 0},
      // Only the first 31 characters count.
      {"1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.9", "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1", 0},
  };
  // Every case goes through one EXPECT, so SCOPED_TRACE names the pair in any failure message.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.server) + " vs " + c.local);
    EXPECT_EQ(epcCompareVersion(c.server, c.local), c.want);
  }
}

// The table covers both agent headers. OPSWAT_VERSION marks the second generation and is cut at
// ';'. CV_LINUX_EPC_VER needs a closing ';' and fails with 32 characters. An answer with neither
// header fails with its own fixed text.
TEST(EpcVersion, ApplianceAnswers) {
  struct Case {
    const char* name;
    std::string block;
    bool ok;
    const char* version;
    bool second;
    const char* failure;
  };
  const Case kCases[] = {
      {"library agent, cut at ;", "HTTP/1.0 200 OK\r\n\r\nOPSWAT_VERSION: 4.3.10;more text\n", true, "4.3.10", true,
       nullptr},
      {"library agent without a word", "OPSWAT_VERSION: \n", false, "", false, "OESIS version format error"},
      {"program agent", "CV_LINUX_EPC_VER: 3.1.2;\n", true, "3.1.2", false, nullptr},
      {"program agent without ;", "CV_LINUX_EPC_VER: 3.1.2\n", false, "", false,
       "failed to retrieve epc agent version"},
      {"program agent version too long", "CV_LINUX_EPC_VER: " + std::string(32, '1') + ";", false, "", false,
       "failed to retrieve epc agent version"},
      {"neither", "HTTP/1.0 200 OK\r\n\r\nnothing\n", false, "", false, "Version header not found"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const epc::VersionAnswer a = epc::parseVersionAnswer(c.block, kEpcVersionSize);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.version, c.version);
    EXPECT_EQ(a.secondGeneration, c.second);
    EXPECT_STREQ(a.failure, c.failure);
  }
  // A library version longer than the buffer is cut to 31 characters instead of being refused,
  // unlike the program header's 32-character case above.
  EXPECT_EQ(epc::parseVersionAnswer("OPSWAT_VERSION: " + std::string(40, '7'), kEpcVersionSize).version.size(), 31u);
}

// The name depends on the generation and the machine. For both generations x86_64 picks the 64-bit
// name, and any other machine, including an empty one, gets the generic name.
TEST(EpcVersion, PackageNames) {
  EXPECT_EQ(epc::agentPackageName(true, "x86_64"), "OPSWAT-Linux64.tgz");
  EXPECT_EQ(epc::agentPackageName(true, "aarch64"), "OPSWAT-Linux.tgz");
  EXPECT_EQ(epc::agentPackageName(false, "x86_64"), "Epc_Linux_x86_64.zip");
  EXPECT_EQ(epc::agentPackageName(false, ""), "Epc_Linux.zip");
}

// Names carried in PAX extended headers or GNU long-name records are checked for ".." and absolute
// paths, the same as ordinary names. The 150-character name does not fit a plain tar header's
// 100-byte name field. It shows that the long name replaces the short one and that the record is
// not listed as a member.
TEST(AgentArchive, ExtendedNamesAreCheckedToo) {
  const std::string pax = cvtest::tarArchive({{"PaxHeaders/x", "16 path=../evil\n", Kind::PaxHeader},
                                              {"harmless", "data"}});
  EXPECT_NE(epc::readTar(pax).error.find("\"..\""), std::string::npos);
  const std::string gnu = cvtest::tarArchive({{"././@LongLink", "/etc/evil", Kind::LongName}, {"harmless", "data"}});
  EXPECT_NE(epc::readTar(gnu).error.find("absolute"), std::string::npos);
  const epc::Unpacked fine =
      epc::readTar(cvtest::tarArchive({{"././@LongLink", std::string(150, 'n'), Kind::LongName}, {"short", "data"}}));
  ASSERT_TRUE(fine.ok()) << fine.error;
  ASSERT_EQ(fine.members.size(), 1u);
  EXPECT_EQ(fine.members[0].name, std::string(150, 'n'));
}

// Each damaged input must give a result that is not ok: a truncated gzip stream, HTML instead of
// an archive, a CRC mismatch, and a two-byte zip. The zip is built without deflate so the member's
// bytes "1.0" can be found and changed in place.
TEST(AgentArchive, DamagedArchivesAreRefused) {
  const std::string tgz = cvtest::tgzArchive({{"version", "1.0"}});
  EXPECT_FALSE(epc::readTarGz(tgz.substr(0, tgz.size() / 2)).ok());
  EXPECT_FALSE(epc::readTarGz("<html>Not found</html>").ok());
  std::string zip = cvtest::zipArchive({{"version", "1.0"}}, /*deflate=*/false);
  EXPECT_TRUE(epc::readZip(zip).ok());
  zip[zip.find("1.0")] = '2';  // the stored CRC no longer matches
  EXPECT_FALSE(epc::readZip(zip).ok());
  EXPECT_FALSE(epc::readZip("PK").ok());
}

// Fixture for the full install. It queues an answer on the test appliance and calls
// installEpcAgent against it.
class EpcInstall : public EpcTest {
 protected:
  // A non-200 status gets the "Not Found" reason phrase. The bool becomes the 1/0 generation flag,
  // and the final 5 is the timeout passed to installEpcAgent.
  int install(const std::string& package, bool secondGeneration, int status = 200) {
    appliance_.add(Exchange::reply(status, status == 200 ? "OK" : "Not Found", {}, package));
    return installEpcAgent(ctx_.get(), host().c_str(), token_, secondGeneration ? 1 : 0, 5);
  }
  // Collects files matching the two download temp-file patterns. Tests expect none to be left,
  // whether the install succeeded or failed. glob returns nonzero when nothing matches, and
  // globfree runs either way.
  static std::vector<std::string> downloadFilesLeft() {
    std::vector<std::string> names;
    for (const char* pattern : {"/tmp/OESIS*", "/tmp/EpcAgent*"}) {
      glob_t g{};
      if (glob(pattern, 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) names.emplace_back(g.gl_pathv[i]);
      globfree(&g);
    }
    return names;
  }
  bool agentFileExists(const char* name) const { return std::filesystem::exists(agentDir() + "/" + name); }
};

// The request line must name the package chosen for this machine's uname value and must carry the
// session cookie. The library file must land in the agent directory, and generation 1 must read
// back "4.3.10".
TEST_F(EpcInstall, LibraryPackage) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(install(cvtest::agentLibraryPackage("4.3.10", "holds x\n"), true), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("Installing EPC Agent...\nEPC: download temp file path:/tmp/OESIS")) << out;
  EXPECT_NE(out.find("EPC: download package size:"), std::string::npos) << out;
  utsname machine{};
  ASSERT_EQ(uname(&machine), 0);
  const cvtest::RecordedRequest r = appliance_.request(0);
  EXPECT_EQ(epctest::requestLine(r), "GET /" + epc::agentPackageName(true, machine.machine) + " HTTP/1.0");
  EXPECT_NE(r.head.find(epctest::kCookieLine), std::string::npos) << r.head;
  EXPECT_TRUE(agentFileExists("libCorvantisEpc.so"));
  char version[kEpcVersionSize];
  EXPECT_EQ(getEpcInstallVersion(version, sizeof version, 1), 0);
  EXPECT_STREQ(version, "4.3.10");
  EXPECT_TRUE(downloadFilesLeft().empty()) << "the download is removed once unpacked";
}

// All three execute bits must be set on epcagent. Asking for generation 1 returns 1 because only
// the program agent was installed.
TEST_F(EpcInstall, ProgramPackageIsMadeExecutable) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(install(cvtest::agentProgramPackage("2.1.0", ""), false), 0);
  testing::internal::GetCapturedStdout();
  struct stat st;
  ASSERT_EQ(stat((agentDir() + "/epcagent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  char version[kEpcVersionSize];
  EXPECT_EQ(getEpcInstallVersion(version, sizeof version, 0), 0);
  EXPECT_STREQ(version, "2.1.0");
  EXPECT_EQ(getEpcInstallVersion(version, sizeof version, 1), 1) << "no library agent";
}

// Each rejected member sits between two ordinary members. The install must return 1 and must not
// even write the earlier "version" member, so the whole archive is checked before anything is
// written. Nothing may appear outside the agent directory either.
TEST_F(EpcInstall, HostileArchivesAreRefusedWhole) {
  struct Case {
    const char* name;
    ArchiveEntry hostile;
    bool zipToo;
  };
  const Case kCases[] = {
      {"absolute path", {"/tmp/evil", "x"}, true},
      {"climbing out", {"../evil", "x"}, true},
      {"climbing out further down", {"sub/../../evil", "x"}, true},
      {"symbolic link", {"link", "/etc/passwd", Kind::Symlink}, true},
      {"hard link", {"hard", "/etc/passwd", Kind::HardLink}, false},
      {"device", {"dev", "", Kind::CharDevice}, true},
      {"fifo", {"fifo", "", Kind::Fifo}, true},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : kCases) {
    for (bool tgz : {true, false}) {
      // Hard links are tested only in the tgz form, since their case has zipToo set to false.
      if (!tgz && !c.zipToo) continue;
      SCOPED_TRACE(std::string(c.name) + (tgz ? " (tgz)" : " (zip)"));
      const std::vector<ArchiveEntry> members = {{"version", "9.9"}, c.hostile, {"after", "y"}};
      EXPECT_EQ(install(tgz ? cvtest::tgzArchive(members) : cvtest::zipArchive(members), tgz), 1);
      EXPECT_FALSE(agentFileExists("version")) << "nothing of a refused archive is written";
      EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.quenzor/evil"));
      EXPECT_FALSE(std::filesystem::exists("/tmp/evil"));
    }
  }
  // Output is captured across all cases, and the message naming the symbolic-link member is looked
  // for once at the end.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("EPC: agent package refused: member \"link\" is a symbolic link"), std::string::npos) << out;
  EXPECT_TRUE(downloadFilesLeft().empty());
}

// Every failure must return 1, print its own line and install no version file. The empty body and
// the late answer both report a size of 0. The late case passes a timeout of 1 so the client gives
// up before the delayed reply arrives.
TEST_F(EpcInstall, FailedDownloadsInstallNothing) {
  struct Case {
    const char* name;
    Exchange answer;
    const char* printed;
    int timeout = 5;
  };
  // The delayed answer is built before the table and moved into it.
  Exchange late = Exchange::tooLate(Exchange::reply(200, "OK", {}, cvtest::agentLibraryPackage("1", "")));
  const Case kCases[] = {
      {"error page", Exchange::reply(404, "Not Found", {}, "<html>no such package</html>"),
       "EPC: failed to download EPC agent file\n"},
      {"empty body", Exchange::reply(200, "OK"), "EPC: download package size:0\n"},
      {"header without end", Exchange::raw("HTTP/1.0 200 OK\r\nContent-Type: x"),
       "EPC: failed to download EPC agent file\n"},
      {"not an archive", Exchange::reply(200, "OK", {}, "this is no archive"), "EPC: agent package refused: "},
      {"no answer in time", std::move(late), "EPC: download package size:0\n", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    appliance_.add(c.answer);
    testing::internal::CaptureStdout();
    EXPECT_EQ(installEpcAgent(ctx_.get(), host().c_str(), token_, 1, c.timeout), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    EXPECT_FALSE(agentFileExists("version"));
  }
  EXPECT_TRUE(downloadFilesLeft().empty());
}

// The symlink points at a file in the home. Afterwards that file still reads "keep", and the
// library path is a regular file holding the new package.
TEST_F(EpcInstall, LongAnswerHeaderAndPlantedLinks) {
  // A header that spans blocks, and a link planted where the library goes: the link is replaced,
  // never written through.
  const std::string victim = home_.write("victim", "keep");
  std::filesystem::create_directories(agentDir());
  std::filesystem::create_symlink(victim, agentDir() + "/libCorvantisEpc.so");
  appliance_.add(Exchange::reply(200, "OK", {"X-Padding: " + std::string(6000, 'p')},
                                 cvtest::agentLibraryPackage("4.4", "")));
  testing::internal::CaptureStdout();
  EXPECT_EQ(installEpcAgent(ctx_.get(), host().c_str(), token_, 1, 5), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(agentDir() + "/libCorvantisEpc.so"));
  EXPECT_EQ(readFile(agentDir() + "/version"), "4.4");
}

// With no version file the call returns 1 and clears the buffer, which started as "junk". From
// version.properties the VERSION value is read without its trailing \r. A properties file without
// VERSION still returns 0 with an empty string. A 40-character library version file is cut to 31
// characters.
TEST_F(EpcInstall, InstalledVersionFiles) {
  char version[kEpcVersionSize] = "junk";
  EXPECT_EQ(getEpcInstallVersion(version, sizeof version, 1), 1);
  EXPECT_STREQ(version, "");
  std::filesystem::create_directories(agentDir());
  std::ofstream(agentDir() + "/version.properties") << "NAME=agent\nVERSION=3.2.1\r\nOTHER=1\n";
  EXPECT_EQ(getEpcInstallVersion(version, sizeof version, 0), 0);
  EXPECT_STREQ(version, "3.2.1");
  std::ofstream(agentDir() + "/version.properties") << "NAME=agent\n";
  EXPECT_EQ(getEpcInstallVersion(version, sizeof version, 0), 0) << "a file without a version still counts";
  EXPECT_STREQ(version, "");
  std::ofstream(agentDir() + "/version") << std::string(40, '5');
  EXPECT_EQ(getEpcInstallVersion(version, sizeof version, 1), 0);
  EXPECT_EQ(std::string(version), std::string(31, '5'));
}

}  // namespace
