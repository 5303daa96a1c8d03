/*
 * Tests the server-certificate question, the echo guard, and the launch of the remediation page in
 * a browser. The certificate tests feed a script to standard input, ask about sampleCert(), and
 * count kQuestion and kDetail in the captured output to see how many times the question was asked
 * and the detail shown. EchoOff is checked on a pseudo-terminal and then on a pipe.
 * RemediationPage exports sudo-like variables, hands its directory to the test user, and writes
 * small shell scripts as browsers. Each script records its argument count, arguments, uid and
 * environment into sibling files, which the tests read after reaping the child.
 */
#include "cli/terminal_prompts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/terminal_front_end.h"
#include "core/session/cert_info.h"
#include "tests/cli/scripted_terminal.h"
#include "tests/support/local_users.h"
#include "tests/support/temp_dir.h"

namespace {

// Every field is bounded by its own size in snprintf, so an over-long value is cut and still
// terminated; kDetail mirrors these values.
CertInfo sampleCert() {
  CertInfo info = {};
  auto set = [](char* field, size_t size, const char* value) { snprintf(field, size, "%s", value); };
  set(info.subjectCN, sizeof info.subjectCN, "vpn.example.com");
  set(info.subjectC, sizeof info.subjectC, "XX");
  set(info.subjectO, sizeof info.subjectO, "Example Org");
  set(info.subjectOU, sizeof info.subjectOU, "Network");
  set(info.issuerCN, sizeof info.issuerCN, "Example CA");
  set(info.issuerO, sizeof info.issuerO, "Example Trust");
  set(info.issuerOU, sizeof info.issuerOU, "Roots");
  set(info.serialNumber, sizeof info.serialNumber, "01:02:03");
  set(info.fingerprint, sizeof info.fingerprint, "SHA1[AA:BB]");
  set(info.notBefore, sizeof info.notBefore, "Jan  1 00:00:00 2024 GMT");
  set(info.notAfter, sizeof info.notAfter, "Jan  1 00:00:00 2034 GMT");
  return info;
}

constexpr const char* kQuestion = "Do you want to proceed? (Y:Yes, N:No, V:View Certificate)";
// The view shown for V. The subject country set in sampleCert does not appear in it, and each
// section ends with a blank line.
constexpr const char* kDetail =
    "  Certificate Detail: \n"
    "  Issued To: \n"
    "     Common Name (CN):\n         vpn.example.com\n"
    "     Organization (O):\n         Example Org\n"
    "     Organizational Unit (OU):\n         Network\n"
    "     Serial Number:\n         01:02:03\n\n"
    "  Issued By: \n"
    "     Common Name (CN):\n         Example CA\n"
    "     Organization (O):\n         Example Trust\n"
    "     Organizational Unit (OU):\n         Roots\n\n"
    "  Validity Period: \n"
    "     Issued On:\n         Jan  1 00:00:00 2024 GMT\n"
    "     Expires On:\n         Jan  1 00:00:00 2034 GMT\n\n"
    "  Fingerprints: \n     SHA1[AA:BB]\n\n";

// Traces: "V\nv\nn\n" asks 3 times and shows the detail twice before the no. "x" with no line feed
// is asked once more, then end of input is no. "q\n\n" asks again after q, then Enter alone
// refuses. "yes" trusts.
TEST_F(ScriptedTerminal, CertificateQuestionAnswers) {
  struct Case {
    const char* script;
    bool trusted;
    size_t questions;
    size_t details;
  };
  // Only an explicit yes trusts: Enter alone and end of input are no.
  const Case cases[] = {
      {"\n", false, 1, 0},     {"y\n", true, 1, 0},      {"Y\n", true, 1, 0},       {"n\n", false, 1, 0},
      {"N\n", false, 1, 0},    {"v\ny\n", true, 2, 1},   {"V\nv\nn\n", false, 3, 2}, {"x\nn\n", false, 2, 0},
      {"yes\n", true, 1, 0},   {"", false, 1, 0},        {"v\n", false, 2, 1},      {"x", false, 2, 0},
      {"q\n\n", false, 2, 0}, {"v\n\n", false, 2, 1},   {"x\ny\n", true, 2, 0},
  };
  const CertInfo info = sampleCert();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.script)));
    feed(c.script);
    bool trusted = confirmServerCertificate(&info, "certificate has expired");
    std::string out = output();
    EXPECT_EQ(trusted, c.trusted);
    // Position 0 means the banner and the warning with the given reason open the output.
    EXPECT_EQ(out.find("There is a problem with the site's security certificate. \nWarning: certificate has expired\n"),
              0u)
        << out;
    EXPECT_EQ(countOf(out, kQuestion), c.questions) << out;
    EXPECT_EQ(countOf(out, kDetail), c.details) << out;
  }
}

// After the question returns, fread collects whatever is left of the script; it must be exactly
// the line after the answer. "yes sir" is consumed whole, and for "v\nn\n" both answer lines go.
TEST_F(ScriptedTerminal, AnswerConsumesItsOwnLineOnly) {
  struct Case {
    const char* script;
    const char* left;
  };
  // Enter alone is the whole answer: the next line is not waited for nor eaten.
  const Case cases[] = {{"\nnext\n", "next\n"}, {"yes sir\nnext\n", "next\n"}, {"v\nn\nnext\n", "next\n"}};
  const CertInfo info = sampleCert();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    feed(c.script);
    (void)confirmServerCertificate(&info, "w");
    // The captured text is discarded; the call only ends the capture.
    output();
    char rest[32] = {};
    // At most 31 bytes are read, leaving the buffer's last byte zero.
    size_t n = fread(rest, 1, sizeof rest - 1, stdin);
    EXPECT_EQ(std::string(rest, n), c.left);
  }
}

// One front end reads successive lines: y gives 1, n gives 0, and end of input also gives 0.
TEST_F(ScriptedTerminal, TerminalFrontEndAnswersOneOrZero) {
  TerminalFrontEnd terminal;
  const CertInfo info = sampleCert();
  feed("y\nn\n");
  EXPECT_EQ(terminal.confirmCertificate(info, "w"), 1);
  EXPECT_EQ(terminal.confirmCertificate(info, "w"), 0);
  EXPECT_EQ(terminal.confirmCertificate(info, "w"), 0);  // end of input
  output();
}

constexpr const char* kSha256Text =
    "0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
// The same digits as kSha256Text, in lower case and without colons.
constexpr const char* kSha256Hex = "0f1e2d3c4b5a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff";

// The fingerprint line sits between the warning and the question. The refusal notice shows the
// fingerprint both as a --trust-sha256= value in hex form and in colon form.
TEST_F(ScriptedTerminal, QuestionShowsTheSha256FingerprintAndARefusalTellsHowToTrustIt) {
  TerminalFrontEnd terminal;
  const CertInfo info = sampleCert();
  feed("n\n");
  EXPECT_EQ(terminal.confirmCertificateWithFingerprint(info, "self-signed certificate", kSha256Text), 0);
  terminal.notifyCertificateRefused(kSha256Text);
  const std::string out = output();
  EXPECT_EQ(out.find("There is a problem with the site's security certificate. \n"
                     "Warning: self-signed certificate\n"
                     "SHA-256 fingerprint: " + std::string(kSha256Text) + "\n" + kQuestion),
            0u)
      << out;
  EXPECT_NE(out.find(std::string("\n    --trust-sha256=") + kSha256Hex + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("SHA-256 fingerprint\n    ") + kSha256Text + "\n"), std::string::npos) << out;
}

TEST_F(ScriptedTerminal, NamesFromTheCertificateCannotDriveTheTerminal) {
  CertInfo info = sampleCert();
  // The literal is split so the hex escape stops before "31"; without the split the digits would
  // join the escape.
  snprintf(info.subjectCN, sizeof info.subjectCN, "%s", "evil\x1b]0;title\x07\x1b[2J\xc2\x9b" "31mname\r");
  snprintf(info.subjectO, sizeof info.subjectO, "%s", "Caf\xc3\xa9");
  feed("v\nn\n");
  (void)confirmServerCertificate(&info, "bad\x1b[1Awarning");
  std::string out = output();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(out.find("         evil?]0;title??[2J?31mname?\n"), std::string::npos) << out;
  // A readable two-byte character must pass through unchanged.
  EXPECT_NE(out.find("         Caf\xc3\xa9\n"), std::string::npos) << "readable text changed";
  EXPECT_NE(out.find("Warning: bad?[1Awarning\n"), std::string::npos) << out;
}

TEST(TerminalEcho, GuardTurnsEchoOffAndBackOnAndReportsWithoutATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The guard acts on standard input, so the slave side is made descriptor 0; ECHO is then read
  // back from the slave.
  ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);
  struct termios t;
  {
    EchoOff noEcho;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_FALSE(t.c_lflag & ECHO);
  }
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // A pipe as standard input is no terminal, so the guard can only report.
  ASSERT_EQ(dup2(pipeFds[0], STDIN_FILENO), STDIN_FILENO);
  ::testing::internal::CaptureStdout();
  {
    EchoOff noEcho;  // reports once and does not try to restore what it never changed
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  // Exactly one report line, with nothing added when the guard goes out of scope.
  EXPECT_EQ(out, "stdin is not tty terminal\n");
  close(master);
  close(slave);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

// The browser hand-off. The candidates are stand-ins that record how they were started. The client
// runs as root through sudo: the browser belongs to the user.
class RemediationPage : public ::testing::Test {
 protected:
  // The directory goes to the test user because the scripts, which run as that user, write their
  // record files into it.
  void SetUp() override {
    for (auto& [name, value] : cvtest::sudoEnvironment()) setenv(name.c_str(), value.c_str(), 1);
    ASSERT_TRUE(cvtest::giveTo(dir.path(), cvtest::kUserUid, cvtest::kUserGid));
  }
  // Unsets the sudo variables so later tests in the process do not inherit them.
  void TearDown() override {
    for (auto& [name, value] : cvtest::sudoEnvironment()) unsetenv(name.c_str());
  }
  // The script writes the argument count and then each argument, one per line, to <path>.args, its
  // uid to .uid and its environment to .env; mode 0755 lets it run.
  std::string browser(const char* name) {
    std::string path = dir.write(name,
                                 "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.args\"\n"
                                 "id -u > \"$0.uid\"; env > \"$0.env\"\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  // Waits for that one child; returns its exit status, or -1 if it did not exit normally.
  static int reap(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  TempDir dir;
};

TEST_F(RemediationPage, FirstExistingBrowserGetsThePageAsItsOnlyArgument) {
  const std::string missing = dir.file("no-such-browser");
  const std::string first = browser("first");
  const std::string second = browser("second");
  const char* candidates[] = {missing.c_str(), first.c_str(), second.c_str()};
  // The address carries shell text; the test checks that it is passed on as one argument and that
  // the file it names is never created.
  const char* server = "vpn.example.com:4433;touch${IFS}/tmp/injected";

  // The missing first candidate is skipped; .args holding "1" and the URL shows that the first
  // existing browser got exactly one argument.
  pid_t pid = terminal_internal::launchRemediationPage(server, candidates);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(reap(pid), 0);
  EXPECT_EQ(readFile(first + ".args"),
            std::string("1\nhttps://") + server + "/cgi-bin/geoBotCaptcha?target=cv\n");
  EXPECT_EQ(access((second + ".args").c_str(), F_OK), -1);
  EXPECT_EQ(access("/tmp/injected", F_OK), -1);
}

// The appliance's page is opened by the user who ran sudo, in that user's desktop session, and
// with nothing else of the client's environment.
TEST_F(RemediationPage, BrowserRunsAsTheUserWithTheDisplayOnly) {
  // Both variables are removed right after the launch, so only the environment at launch time can
  // reach the child.
  setenv("DISPLAY", ":7", 1);
  setenv("CV_CLIENT_ONLY", "secret", 1);
  const std::string first = browser("first");
  const char* candidates[] = {first.c_str()};
  pid_t pid = terminal_internal::launchRemediationPage("vpn.example.com", candidates);
  unsetenv("DISPLAY");
  unsetenv("CV_CLIENT_ONLY");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(reap(pid), 0);
  EXPECT_EQ(readFile(first + ".uid"), std::to_string(cvtest::kUserUid) + "\n");
  const std::string env = readFile(first + ".env");
  EXPECT_NE(env.find("DISPLAY=:7\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("CV_CLIENT_ONLY"), std::string::npos) << env;
  EXPECT_EQ(env.find("SUDO_UID"), std::string::npos) << env;
}

// As root on its own account nothing is started: the address is shown for the user to open.
TEST_F(RemediationPage, PlainRootPrintsTheAddressInstead) {
  // Without the sudo variables no child is started: the call returns -1, prints the quoted
  // address, and the script never writes .args.
  for (auto& [name, value] : cvtest::sudoEnvironment()) unsetenv(name.c_str());
  const std::string first = browser("first");
  const char* candidates[] = {first.c_str()};
  testing::internal::CaptureStdout();
  pid_t pid = terminal_internal::launchRemediationPage("vpn.example.com", candidates);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(out,
            "Please open following link on browser to authenticate yourself "
            "\"https://vpn.example.com/cgi-bin/geoBotCaptcha?target=cv\"\n");
  EXPECT_FALSE(cvtest::exists(first + ".args"));
}

// When set, markExit creates a file named after the calling process id in this directory; empty
// turns it off.
std::string gExitMarkerDir;
void markExit() {
  if (!gExitMarkerDir.empty()) {
    std::string path = gExitMarkerDir + "/" + std::to_string(getpid());
    if (FILE* f = fopen(path.c_str(), "w")) fclose(f);
  }
}

TEST_F(RemediationPage, WithoutABrowserTheChildEndsWithoutTheClientsExitHandling) {
  gExitMarkerDir = dir.path();
  // The handler registered here is inherited by the forked child, so a child that runs exit
  // handlers would leave a file named by its own pid.
  atexit(markExit);
  const std::string missing = dir.file("no-such-browser");
  const char* candidates[] = {missing.c_str()};
  pid_t pid = terminal_internal::launchRemediationPage("vpn.example.com", candidates);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(reap(pid), 0);
  // The marker path uses the child's pid; its absence together with status 0 shows the child ended
  // without running them.
  EXPECT_EQ(access(dir.file(std::to_string(pid)).c_str(), F_OK), -1) << "the child ran the exit handlers";
  // atexit cannot be undone, so clearing the directory keeps the handler from writing when the
  // test process itself exits.
  gExitMarkerDir.clear();
}

}  // namespace
