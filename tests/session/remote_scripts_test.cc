/*
 * Tests the remote-script helpers. These cover script-name filtering, command composition with its
 * buffer limit and quoting, and the detached child started by runScript. They also cover the
 * ownership and mode checks on script directories under the shared /tmp and the download path
 * against a test appliance. The ScriptDownload fixture trusts the test CA, loads global settings,
 * builds an SSL context and a session token, and wraps download_scriptfile and get_remote_scripts.
 * Its requestedNames helper recovers the script names from the recorded request heads, so tests
 * can check which downloads were attempted and in what order.
 */
#include "core/session/remote_scripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "core/client/settings.h"
#include "core/profiles/password_protection.h"
#include "core/session/tls_channel.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_appliance.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

bool exists(const std::string& path) {
  struct stat st;
  // lstat reports a symlink itself rather than its target, which the link cases depend on.
  return lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  // Keeps setuid, setgid and sticky bits along with the permissions, and yields 0 for a missing
  // path.
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool waitForFile(const std::string& path) {
  // Polls, because the detached script creates its files after runScript has already returned.
  return cvtest::waitUntil([&] { return exists(path); });
}

TEST(ScriptNames, OnlyPlainFileNames) {
  struct Case {
    std::string_view name;
    bool plain;
  };
  // Shell metacharacters and a leading ".." are allowed; empty, "." and "..", any slash, CR, LF,
  // an embedded NUL and DEL are refused.
  const Case cases[] = {
      {"run.sh", true},  {"a b;c$(d).sh", true}, {"..hidden", true}, {"", false},
      {".", false},      {"..", false},         {"../x.sh", false}, {"a/b", false},
      {"/etc/x", false}, {"a\nb", false},       {"a\rb", false},    {std::string_view("a\0b", 3), false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(isPlainScriptName(c.name), c.plain);
  }
}

TEST(ScriptCommand, Composition) {
  struct Case {
    const char* name;
    const char* path;
    const char* args;
    const char* dir;
    std::optional<std::string> want;
  };
  const std::string fits(501, 'x'), tooLong(502, 'x');  // with "/bin/true ": 511 and 512 characters
  // The directory is single-quoted when it holds spaces or a semicolon; path and arguments are
  // passed through verbatim. An empty or null path yields an empty command rather than nullopt.
  const Case cases[] = {
      {"all three", "./post.sh", "-v --x", "/opt/vpn", "cd /opt/vpn;./post.sh -v --x"},
      {"args only", "/usr/bin/logger", "connected", "", "/usr/bin/logger connected"},
      {"dir only", "./post.sh", "", "/opt", "cd /opt;./post.sh"},
      {"path alone", "/usr/local/bin/up", nullptr, nullptr, "/usr/local/bin/up"},
      {"empty path runs nothing", "", "x", "/opt", ""},
      {"null path runs nothing", nullptr, nullptr, nullptr, ""},
      {"the directory is one word", "./p", "", "/opt/my dir;rm -rf ~", "cd '/opt/my dir;rm -rf ~';./p"},
      {"the appliance's command text stays", "echo $HOME | logger", "&& true", "", "echo $HOME | logger && true"},
      {"fills the command buffer", "/bin/true", fits.c_str(), "", "/bin/true " + fits},
      {"longer than the command buffer", "/bin/true", tooLong.c_str(), "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(composeScriptCommand(c.path, c.args, c.dir), c.want);
  }
}

// Set in the test process; a forked child that leaves through exit() instead of _exit() would run
// the handler and leave a trace file behind.
pid_t gTestPid = 0;
void exitHandlerTrace() {
  if (getpid() == gTestPid) return;
  std::string path = "/tmp/exit-handler-ran-" + std::to_string(getpid());
  // Creates an empty file named after the child's pid; the test process itself is skipped by the
  // check above.
  close(open(path.c_str(), O_WRONLY | O_CREAT, 0600));
}

TEST(RunScript, DetachedAndWithoutTheClientsExitHandling) {
  // Recorded before atexit so that the handler can tell the test process from any forked child.
  gTestPid = getpid();
  atexit(exitHandlerTrace);
  TempDir dir;
  const std::string fifo = dir.file("go");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The script waits on the fifo, so it is still running when its first child has ended.
  int pid = runScript("cat go >/dev/null; touch marker", "", dir.path().c_str());
  ASSERT_GT(pid, 0);
  int status = -1;
  // waitpid returns with status 0 while the script still blocks on the fifo, and the marker is
  // absent, so the script runs in a child of the returned process.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(exists(dir.file("marker")));

  // Opening the fifo for writing and closing it gives cat its end of file, letting the script go
  // on and touch the marker.
  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(waitForFile(dir.file("marker")));

  DIR* tmp = opendir("/tmp");
  ASSERT_NE(tmp, nullptr);
  while (const dirent* e = readdir(tmp)) EXPECT_NE(strncmp(e->d_name, "exit-handler-ran-", 17), 0) << e->d_name;
  closedir(tmp);
}

TEST(RunScript, RefusedCommandStartsNoChild) {
  std::string longArgs(600, 'a');
  // Six hundred characters of arguments overflow the command buffer, so runScript returns a
  // negative value instead of a pid.
  EXPECT_LT(runScript("/bin/true", longArgs.c_str(), ""), 0);
}

// The download directories live in the shared /tmp; each case builds one and says whether it may be
// used.
TEST(ScriptDirs, OnlyOurOwnUnsharedRealDirectories) {
  struct Case {
    const char* name;
    void (*make)(const char* path);
    bool usable;
  };
  // The chmod after mkdir sets the exact mode even where the umask would have stripped bits.
  const Case cases[] = {
      {"ours, 0755", [](const char* p) { mkdir(p, 0755); }, true},
      {"ours, 0700", [](const char* p) { mkdir(p, 0700); }, true},
      {"world-writable", [](const char* p) { mkdir(p, 0777); chmod(p, 0777); }, false},
      {"sticky world-writable", [](const char* p) { mkdir(p, 0777); chmod(p, 01777); }, false},
      {"group-writable", [](const char* p) { mkdir(p, 0775); chmod(p, 0775); }, false},
      {"another user's", [](const char* p) { mkdir(p, 0755); (void)!chown(p, 1234, 1234); }, false},
      {"a link to our directory", [](const char* p) {
         // The link points at a real directory of ours, and it is still refused because the path
         // itself is a link.
         mkdir("/tmp/real-dir", 0755);
         (void)symlink("/tmp/real-dir", p);
       },
       false},
      {"a plain file", [](const char* p) { close(open(p, O_WRONLY | O_CREAT, 0644)); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered path so earlier cases cannot affect later ones.
    std::string path = "/tmp/scriptdir" + std::to_string(n++);
    c.make(path.c_str());
    EXPECT_EQ(isPrivateScriptDir(path.c_str()), c.usable);
    // ensurePrivateScriptDir agrees with the check for a path that already exists and does not
    // make an unusable one usable.
    EXPECT_EQ(ensurePrivateScriptDir(path.c_str()), c.usable);
  }
  EXPECT_FALSE(isPrivateScriptDir("/tmp/missing"));
  // With umask 077 a plain mkdir would give 0700; the 0755 result shows the mode is set explicitly
  // after creation.
  mode_t old = umask(077);
  EXPECT_TRUE(ensurePrivateScriptDir("/tmp/made"));
  umask(old);
  EXPECT_EQ(modeOf("/tmp/made"), 0755u);
}

// A downloaded file is run only from directories nobody else can write, and as one shell word.
TEST(ScriptDirs, DownloadedFilesRunOnlyFromTrustedDirectories) {
  ASSERT_TRUE(ensurePrivateScriptDir(kPostScriptRoot));
  const std::string slot = postScriptDir(0);
  ASSERT_TRUE(ensurePrivateScriptDir(slot.c_str()));
  const std::string script = slot + "/up now.sh";
  close(open(script.c_str(), O_WRONLY | O_CREAT, 0755));

  // A file in a private slot comes back as one quoted shell word, while a path through ".." is
  // refused even though it resolves to the same file.
  EXPECT_EQ(composeScriptCommand(script.c_str(), "", ""), "'/tmp/postscript/0/up now.sh'");
  EXPECT_EQ(composeScriptCommand("/tmp/postscript/0/../0/up now.sh", "", ""), std::nullopt);

  // A world-writable script and then one owned by another uid are each refused; ownership is
  // restored before the directory cases.
  chmod(script.c_str(), 0777);
  EXPECT_EQ(composeScriptCommand(script.c_str(), "", ""), std::nullopt);
  chmod(script.c_str(), 0755);
  ASSERT_EQ(chown(script.c_str(), 1234, 1234), 0);
  EXPECT_EQ(composeScriptCommand(script.c_str(), "", ""), std::nullopt);
  ASSERT_EQ(chown(script.c_str(), getuid(), getgid()), 0);

  // A world-writable slot makes both composition and runScript refuse the same file.
  chmod(slot.c_str(), 0777);
  EXPECT_EQ(composeScriptCommand(script.c_str(), "", ""), std::nullopt);
  EXPECT_LT(runScript(script.c_str(), "", ""), 0);
  chmod(slot.c_str(), 0755);
  // Even with the slot restored, a root directory owned by another uid is enough to refuse.
  ASSERT_EQ(chown(kPostScriptRoot, 1234, 1234), 0);
  EXPECT_EQ(composeScriptCommand(script.c_str(), "", ""), std::nullopt);
}

class ScriptDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::trustTestCa();
    initGlobalSettings();
    ctx.reset(sslInit(nullptr));
    ASSERT_TRUE(ctx);
    // The Cookie line in the expected request carries this token.
    std::optional<SessionToken> made = SessionToken::fromDecoded("token123");
    ASSERT_TRUE(made);
    token = std::move(*made);
    destination = appliance.destination();
  }

  int download(std::string name, const std::string& savePath) {
    return download_scriptfile(ctx.get(), destination.data(), token, 5, name.data(), savePath.c_str());
  }
  void fetchAll() {
    EXPECT_EQ(get_remote_scripts(ctx.get(), destination.data(), token, 5, gSettings.remoteScripts), 0);
  }
  // The names the appliance was asked for, in order.
  std::vector<std::string> requestedNames() const {
    std::vector<std::string> names;
    const std::string key = "scriptdownload=";
    for (const auto& r : appliance.requests()) {
      size_t at = r.head.find(key);
      // Takes the text after the key up to the next space, which is the requested name in the
      // request line.
      if (at != std::string::npos) names.push_back(r.head.substr(at + key.size(), r.head.find(' ', at) - at - key.size()));
    }
    return names;
  }

  cvtest::HomeDir home;
  cvtest::TestAppliance appliance;
  SslCtxPtr ctx;
  SessionToken token;
  std::string destination;
  TempDir dir;
};

TEST_F(ScriptDownload, RequestTextAndSavedBody) {
  appliance.add(cvtest::Exchange::reply(200, "OK", {"Content-Type: application/octet-stream"}, "#!/bin/sh\necho hi\n"));
  const std::string path = dir.file("hello.sh");
  // Success returns 1, and the saved file keeps the body exactly and gets mode 0755.
  EXPECT_EQ(download("hello.sh", path), 1);
  ASSERT_TRUE(appliance.waitForRequests(1));
  EXPECT_EQ(appliance.request(0).text(),
            "GET /cgi-bin/sslvpnclient?scriptdownload=hello.sh HTTP/1.0\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
            "User-Agent: Quenzor Corvantis for Linux 10.0.807\r\nHost: " +
                destination + "\r\nCookie: swap=dG9rZW4xMjM=;\r\n\r\n");
  EXPECT_EQ(readFile(path), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(modeOf(path), 0755u);
}

TEST_F(ScriptDownload, HeaderSplitAcrossWritesAndBlocks) {
  // The header arrives in pieces.
  appliance.add(cvtest::Exchange::custom([](SSL* ssl, const cvtest::RecordedRequest&) {
    // The header is split inside a header name and inside the ending blank line, and the body
    // arrives in two writes that must be joined.
    for (std::string_view piece : {"HTTP/1.0 200 OK\r\nContent-Ty", "pe: text/plain\r\n\r", "\nbody", " bytes"}) {
      SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
      std::this_thread::sleep_for(30ms);
    }
  }));
  // The blank line that ends a long header straddles the first two 4096-byte blocks, and the body
  // spans several blocks.
  std::string head = "HTTP/1.0 200 OK\r\nX-Pad: ";
  // The head grows to 4094 bytes, so its final "\r\n\r\n" takes bytes 4094 to 4097 and spans the
  // 4096-byte boundary, two bytes each side.
  head.append(4094 - head.size(), 'p');
  head.append("\r\n\r\n");
  std::string body;
  // The body grows until it reaches at least 10000 bytes, so it fills three blocks.
  for (int i = 0; body.size() < 10000; ++i) body += "line " + std::to_string(i) + "\n";
  appliance.add(cvtest::Exchange::raw(head + body));

  EXPECT_EQ(download("a.sh", dir.file("a.sh")), 1);
  EXPECT_EQ(readFile(dir.file("a.sh")), "body bytes");
  EXPECT_EQ(download("b.sh", dir.file("b.sh")), 1);
  EXPECT_EQ(readFile(dir.file("b.sh")), body);
}

TEST_F(ScriptDownload, EmptyBodyAndMissingAnswer) {
  appliance.add(cvtest::Exchange::reply(200, "OK", {"Content-Length: 0"}));
  EXPECT_EQ(download("empty.sh", dir.file("empty.sh")), 1);
  EXPECT_TRUE(exists(dir.file("empty.sh")));
  EXPECT_EQ(readFile(dir.file("empty.sh")), "");

  // No exchange left: the appliance closes without answering; an older file goes too.
  const std::string stale = dir.write("gone.sh", "old");
  // No exchange is left, so the download returns 0 and removes the file that was already at the
  // save path.
  EXPECT_EQ(download("gone.sh", stale), 0);
  EXPECT_FALSE(exists(stale));
}

TEST_F(ScriptDownload, NamesThatDoNotFitOrBreakTheRequestAreRefused) {
  // The overlong name and the name carrying CRLF are both refused before any request leaves.
  EXPECT_EQ(download(std::string(1000, 'n'), dir.file("long")), 0);
  EXPECT_EQ(download("a.sh HTTP/1.0\r\nX-Injected: 1", dir.file("inj")), 0);
  EXPECT_TRUE(appliance.requests().empty());
}

TEST_F(ScriptDownload, SlotsAreEmptiedAndFilled) {
  ASSERT_TRUE(ensurePrivateScriptDir(kPostScriptRoot));
  const std::string slot0 = postScriptDir(0), slot3 = postScriptDir(3);
  ASSERT_TRUE(ensurePrivateScriptDir(slot0.c_str()));
  ASSERT_TRUE(ensurePrivateScriptDir(slot3.c_str()));
  const std::string old0 = slot0 + "/old.sh", old3 = slot3 + "/old.sh";
  close(open(old0.c_str(), O_WRONLY | O_CREAT, 0755));
  close(open(old3.c_str(), O_WRONLY | O_CREAT, 0755));
  ASSERT_EQ(symlink("/etc/passwd", (slot0 + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((slot0 + "/keep").c_str(), 0755), 0);

  // Names within an entry are separated by '|' and go to the slot with the entry's index. Entry 1
  // stays empty, so no slot 1 is made.
  strcpy(gSettings.remoteScripts[0].name, "a.sh|b.sh");
  strcpy(gSettings.remoteScripts[2].name, "c.sh");
  // The queued bodies are served in request order, which pairs A, B and C with a.sh, b.sh and
  // c.sh.
  for (const char* body : {"A", "B", "C"}) appliance.add(cvtest::Exchange::reply(200, "OK", {}, body));
  fetchAll();

  EXPECT_EQ(requestedNames(), (std::vector<std::string>{"a.sh", "b.sh", "c.sh"}));
  EXPECT_EQ(readFile(slot0 + "/a.sh"), "A");
  EXPECT_EQ(readFile(slot0 + "/b.sh"), "B");
  EXPECT_EQ(readFile(postScriptDir(2) + "/c.sh"), "C");
  EXPECT_EQ(modeOf(postScriptDir(2)), 0755u);
  EXPECT_FALSE(exists(old0));
  // Slots are emptied of plain files and links, while a subdirectory survives.
  EXPECT_FALSE(exists(old3));  // emptied although the slot has no files now
  EXPECT_FALSE(exists(slot0 + "/link"));
  EXPECT_TRUE(exists(slot0 + "/keep"));
  EXPECT_FALSE(exists(postScriptDir(1)));
}

TEST_F(ScriptDownload, HostileNamesAreRefused) {
  // Entries with a slash, ".", "..", an empty segment between the bars, or a CR are skipped,
  // leaving only ok.sh to request.
  strcpy(gSettings.remoteScripts[0].name, "../evil.sh|a/b.sh|.|..||ok.sh|x\ry");
  appliance.add(cvtest::Exchange::reply(200, "OK", {}, "ok"));
  fetchAll();
  EXPECT_EQ(requestedNames(), std::vector<std::string>{"ok.sh"});
  EXPECT_EQ(readFile(postScriptDir(0) + "/ok.sh"), "ok");
  EXPECT_FALSE(exists("/tmp/postscript/evil.sh"));
  EXPECT_FALSE(exists("/tmp/postscript/0/a"));
}

TEST_F(ScriptDownload, SharedDirectoriesThatAreNotOursAreLeftAlone) {
  ASSERT_TRUE(ensurePrivateScriptDir(kPostScriptRoot));
  const std::string foreign = postScriptDir(0);
  ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
  const std::string planted = foreign + "/planted.sh";
  close(open(planted.c_str(), O_WRONLY | O_CREAT, 0755));
  // Slot 0 now belongs to another uid, so its downloads are skipped and its contents left as they
  // are, while slot 1 is still served.
  ASSERT_EQ(chown(foreign.c_str(), 1234, 1234), 0);
  strcpy(gSettings.remoteScripts[0].name, "a.sh");
  strcpy(gSettings.remoteScripts[1].name, "b.sh");
  appliance.add(cvtest::Exchange::reply(200, "OK", {}, "B"));
  fetchAll();
  EXPECT_EQ(requestedNames(), std::vector<std::string>{"b.sh"});
  EXPECT_TRUE(exists(planted));
  EXPECT_FALSE(exists(foreign + "/a.sh"));

  // A root directory anyone can write is not used at all.
  ASSERT_EQ(chmod(kPostScriptRoot, 0777), 0);
  // A world-writable root blocks the whole fetch: the request count stays at one.
  fetchAll();
  EXPECT_EQ(requestedNames().size(), 1u);
}

TEST_F(ScriptDownload, LinkedRootIsNotFollowed) {
  ASSERT_EQ(mkdir("/tmp/elsewhere", 0755), 0);
  // The root itself is a link, so nothing is requested and nothing is created in its target.
  ASSERT_EQ(symlink("/tmp/elsewhere", kPostScriptRoot), 0);
  strcpy(gSettings.remoteScripts[0].name, "a.sh");
  fetchAll();
  EXPECT_TRUE(appliance.requests().empty());
  EXPECT_FALSE(exists("/tmp/elsewhere/0"));
}

}  // namespace
