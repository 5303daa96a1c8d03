// The corvantis program run as a user runs it: command line in, texts and exit status out. Each test
// process has its own empty /tmp (and so its own /tmp/corvantis.pid) and a HOME of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/local_users.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

constexpr const char* kLockPath = "/tmp/corvantis.pid";
// A server that is never contacted by these tests; should a connection ever be tried, it goes
// nowhere but loopback.
constexpr const char* kServer = "127.0.0.1:1";

constexpr const char* kUsage =
    "Corvantis for Linux - Version 10.0.807\n"
    "SSL VPN client for Linux hosts\n"
    "Usage: corvantis [OPTIONS] [server[:port]]\n"
    "  -u, --username=USERNAME\n"
    "  -p, --password=PASSWORD\n"
    "  -d, --domain=DOMAIN\n"
    "  -t, --timeout           Login timeout in seconds (default is 30 sec)\n"
    "  -e, --cipher=CIPHER     SSL cipher to use\n"
    "  -C, --cipher-list       Display list of available SSL ciphers and exit\n"
    "      --trust-sha256=FINGERPRINT\n"
    "                          Trust the server certificate with this SHA-256\n"
    "                          fingerprint (64 hex digits) for this run\n"
    "  -m, --no-routes         Disable installation of remote routes\n"
    "                          (testing option, not recommended for normal use)\n"
    "      --no-scripts        Do not download or run the appliance's scripts\n"
    "  -M, --mtu=MTU           Specify MTU size in bytes\n"
    "\n"
    "  -s, --ppp-sync          Select sync PPP mode\n"
    "  -a, --ppp-async         Select async PPP mode\n"
    "      --ppp=WHICH         Who speaks PPP: pppd, builtin (the client's own\n"
    "                          engine on a tun device; needs root) or auto\n"
    "                          (default: pppd when the kernel has PPP)\n"
    "\n"
    "      --auto-reconnect    Automatically reconnect in case of failure\n"
    "      --no-reconnect      Do not reconnect in case of failure\n"
    "\n"
    "      --dns-prefer-remote Try remote DNS first, then try local DNS\n"
    "      --dns-only-remote   Only use remote DNS servers\n"
    "      --dns-only-local    Only use local DNS servers\n"
    "      --dns-resolv-conf   Write DNS settings to /etc/resolv.conf even where\n"
    "                          systemd-resolved manages DNS\n"
    "\n"
    "  -r, --diag=FILENAME     Generate a diagnostic report and exit\n"
    "  -v, --version           Display full Corvantis version information and exit\n"
    "  -V, --version-num       Display Corvantis version number and exit\n"
    "  -h, --help              Display this usage information\n"
    "  server                  Specify the SSL VPN or UTM device either in\n"
    "                          fully-qualified domain name (FQDN) or IP address\n"
    "  The default port for server is 443 if not specified.\n"
    "  Example:\n"
    "    corvantis -u u1 -p p1 -d LocalDomain vpn.example.com\n";

constexpr const char* kBanner =
    "Corvantis for Linux - Version 10.0.807\nQuenzor\nSSL VPN client for Linux hosts\n\n";

constexpr const char* kAnotherInstance = "Another Corvantis instance is already running.  Corvantis will now exit.\n";

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

bool exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

class CorvantisBinary : public ::testing::Test {
 protected:
  RunOptions options(std::string stdinData = "") const {
    RunOptions o;
    o.env = {{"HOME", home.path()}, {"CVLOGPRIORITY", std::nullopt}};
    o.stdinData = std::move(stdinData);
    o.timeout = std::chrono::seconds(20);
    return o;
  }
  RunResult run(const std::vector<std::string>& args, std::string stdinData = "") const {
    RunResult r = runBinary(CV_CLI_BINARY, args, options(std::move(stdinData)));
    EXPECT_FALSE(r.timedOut) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_FALSE(r.outputLimitHit);
    return r;
  }

  // Holds the single-instance lock the way a running instance does.
  void holdLock() {
    lockFd = open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lockFd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(lockFd, F_SETLK, &lock), 0);
  }
  void TearDown() override {
    if (lockFd >= 0) close(lockFd);
  }

  TempDir home;
  int lockFd = -1;
};

TEST_F(CorvantisBinary, InformationalOptionsPrintTheirTextAndStopBeforeTheLock) {
  std::string cipherList = "Encryption Cipher List:\n";
  for (const char* name : {"ECDHE-RSA-RC4-SHA", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-SHA384",
                           "ECDHE-RSA-AES256-SHA", "DHE-RSA-AES256-SHA", "DHE-RSA-AES128-SHA256",
                           "DHE-RSA-AES128-SHA", "AES256-GCM-SHA384", "AES256-SHA256", "AES256-SHA",
                           "ECDHE-RSA-DES-CBC3-SHA", "DES-CBC3-SHA", "ECDHE-RSA-AES128-GCM-SHA256",
                           "ECDHE-RSA-AES128-SHA256", "ECDHE-RSA-AES128-SHA", "AES128-GCM-SHA256", "AES128-SHA256",
                           "AES128-SHA", "RC4-SHA", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                           "ECDH-ECDSA-AES128-GCM-SHA256", "ECDH-ECDSA-AES256-GCM-SHA384", "DHE-DSS-AES256-GCM-SHA384",
                           "DHE-DSS-AES256-SHA256", "DHE-DSS-AES256-SHA", "DHE-DSS-AES128-GCM-SHA256",
                           "DHE-DSS-AES128-SHA256", "DHE-DSS-AES128-SHA"})
    cipherList += std::string("\t") + name + "\n";
  const std::string version = "Corvantis for Linux - Version 10.0.807\nQuenzor\nSSL VPN client for Linux hosts\n";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;         // exact standard output
    std::string errSuffix;   // standard error ends with this (the parser may name a bad option first)
  };
  const Case cases[] = {
      {{"-h"}, 1, "", kUsage},
      {{"--help"}, 1, "", kUsage},
      {{"-z"}, 1, "", kUsage},
      {{"--no-such-option"}, 1, "", kUsage},
      {{"--ppp=kernel"}, 1, "", kUsage},
      {{"-n"}, 1, "", kUsage},  // a lone -n is no hook run
      {{"-v"}, 1, "", version},
      {{"--version"}, 1, "", version},
      {{"-V"}, 1, "", "10.0.807\n"},
      {{"--version-num"}, 1, "", "10.0.807\n"},
      {{"-C"}, 1, cipherList, ""},
      {{"-e", "-h"}, 1, cipherList, ""},
      {{"--cipher=aes128-sha"}, 255, "bad cipher cmd 'aes128-sha'\n", ""},
      {{"-e", "ALL"}, 255, "bad cipher cmd 'ALL'\n", ""},
      // Options act in order: a bad cipher stops before the version is shown.
      {{"-u", "bob", "-e", "NULL-MD5", "-v"}, 255, "bad cipher cmd 'NULL-MD5'\n", ""},
      // A time-out of no time, or one that is no number, would fail every exchange.
      {{"-t", "0"}, 1, "", "bad timeout '0': a number of seconds above 0 is expected\n"},
      {{"--timeout=5s"}, 1, "", "bad timeout '5s': a number of seconds above 0 is expected\n"},
      {{"-t", "-3"}, 1, "", "bad timeout '-3': a number of seconds above 0 is expected\n"},
      {{"--trust-sha256=abcd"}, 1, "", "bad SHA-256 fingerprint 'abcd': 64 hexadecimal digits are expected\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    ASSERT_GE(r.err.size(), c.errSuffix.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.errSuffix.size()), c.errSuffix);
    EXPECT_FALSE(exists(kLockPath)) << "stopped only after taking the lock";
  }
}

TEST_F(CorvantisBinary, BothForceOptionsLeaveNoPppModeAndStopInStartUp) {
  RunResult r = run({"--ppp-sync-force", "--ppp-async-force", "-u", "u", "-p", "p", "-d", "d", kServer});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.find(kBanner), 0u) << r.out;
  EXPECT_NE(r.out.find("No valid PPP modes are available; exiting.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Server"), std::string::npos) << "asked for credentials without a usable PPP mode";

  // One force option alone leaves the other mode usable.
  RunResult one = run({"--ppp-sync-force"});
  EXPECT_EQ(one.out.find("No valid PPP modes"), std::string::npos) << one.out;
}

TEST_F(CorvantisBinary, SecondInstanceReportsTheRunningOneAndExitsZero) {
  holdLock();
  RunResult r = run({"-u", "u", "-p", "p", "-d", "d", kServer});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, kAnotherInstance);
  EXPECT_EQ(r.out, "") << "went past the lock";
}

TEST_F(CorvantisBinary, OnlyTheExactArgumentXappsSkipsTheLock) {
  holdLock();
  struct Case {
    std::vector<std::string> args;
    bool locked;
  };
  const Case cases[] = {
      {{"-xapps"}, false},
      {{"-u", "u", "-xapps"}, false},
      {{"-x", "apps"}, true},
      {{"-xapp"}, true},
      {{"--", "-xapps"}, false},  // the scan looks at every argument, whatever the parser made of it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run(c.args);
    if (c.locked) {
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.err, kAnotherInstance);
    } else {
      EXPECT_EQ(r.err.find("Another Corvantis instance"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find(kBanner), 0u) << r.out;  // went on to start-up and the prompts
      EXPECT_EQ(r.exitCode, 1);
    }
  }
}

TEST_F(CorvantisBinary, RunningInstanceHoldsTheLockFileWithItsPid) {
  ChildProcess child(CV_CLI_BINARY, {"-u", "u"}, options());
  ASSERT_TRUE(child.waitForOutput("SSL VPN Server: ")) << child.out() << child.err();

  EXPECT_EQ(readFile(kLockPath), std::to_string(child.pid()) + "\n");
  struct stat st;
  ASSERT_EQ(stat(kLockPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  int fd = open(kLockPath, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_GETLK, &probe), 0);
  close(fd);
  EXPECT_EQ(probe.l_type, F_WRLCK);
  EXPECT_EQ(probe.l_pid, child.pid());
  child.wait();
}

// A link another user planted at the lock path is neither followed nor able to stop the client: it
// is replaced by the client's own lock file.
TEST_F(CorvantisBinary, LinkAtTheLockPathIsNeitherFollowedNorABlock) {
  const std::string target = home.write("victim", "keep me\n");
  const std::string missing = home.file("created-through-link");
  for (const std::string& to : {target, missing}) {
    SCOPED_TRACE(to);
    unlink(kLockPath);
    ASSERT_EQ(symlink(to.c_str(), kLockPath), 0);
    ASSERT_EQ(lchown(kLockPath, 4321, 4321), 0);
    RunResult r = run({"-u", "u", "-p", "p", "-d", "d", kServer});
    EXPECT_EQ(r.err.find("lock"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(kBanner), 0u) << r.out;
  }
  EXPECT_EQ(readFile(target), "keep me\n");
  EXPECT_FALSE(exists(missing.c_str()));
}

// A crash must not leave the password or the session cookie in a core file, and another process of
// the same user must not read them: the client, run by an unprivileged user here, is not dumpable
// and its core size limit is 0, from before the password is read.
TEST_F(CorvantisBinary, ClientMemoryStaysOutOfCoreDumps) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &limit), 0);
  ASSERT_EQ(chown(home.path().c_str(), 1234, 2345), 0);
  ASSERT_EQ(chmod("/tmp", 01777), 0);
  ChildProcess child("/usr/bin/setpriv",
                     {"--reuid=1234", "--regid=2345", "--clear-groups", CV_CLI_BINARY, "-u", "u", "-p", "secret"},
                     options());
  ASSERT_TRUE(child.waitForOutput("SSL VPN Server: ")) << child.out() << child.err();
  const std::string proc = "/proc/" + std::to_string(child.pid());
  // Another process of the same user may not read the client's memory or environment.
  EXPECT_EQ(cvtest::runAs(1234, 2345, [&] {
              const int fd = open((proc + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
              return fd < 0 && errno == EACCES ? 0 : 1;
            }),
            0)
      << "the user's client is dumpable";
  const std::string limits = readFile(proc + "/limits");
  const size_t line = limits.find("Max core file size");
  ASSERT_NE(line, std::string::npos) << limits;
  std::istringstream fields(limits.substr(line + std::string("Max core file size").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "0") << limits.substr(line, 80);
  child.wait();
}

TEST_F(CorvantisBinary, PasswordFromTheCommandLineIsGoneFromTheProcessList) {
  const std::string secret = "Sq7-unusual-pw";
  const std::vector<std::vector<std::string>> forms = {
      {"-p", secret}, {"-p" + secret}, {"--password=" + secret}, {"--password", secret}};
  for (const auto& form : forms) {
    SCOPED_TRACE(::testing::PrintToString(form));
    std::vector<std::string> args = {"-u", "someone"};
    args.insert(args.end(), form.begin(), form.end());
    args.insert(args.end(), {"-d", "dom"});
    unlink(kLockPath);
    ChildProcess child(CV_CLI_BINARY, args, options());
    ASSERT_TRUE(child.waitForOutput("SSL VPN Server: ")) << child.out() << child.err();

    std::string cmdline = readFile("/proc/" + std::to_string(child.pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("someone"), std::string::npos) << "not the right process";
    EXPECT_EQ(cmdline.find(secret), std::string::npos);

    // The given password is used: no password prompt follows the server.
    child.writeStdin(std::string(kServer) + "\n");
    RunResult r = child.wait();
    EXPECT_EQ(r.out.find("Password: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("User Access Authentication"), std::string::npos) << r.out;
  }
}

TEST_F(CorvantisBinary, PromptsAskAgainForBlankAnswersAndShowTheHeadingOnce) {
  RunResult r = run({}, "\n   \n" + std::string(kServer) + "\n\t\nuser1\n\n  \npw1\n \ndomain1\n");
  const std::string& out = r.out;
  EXPECT_EQ(count(out, "SSL VPN Server: "), 3u) << out;
  EXPECT_EQ(count(out, "User: "), 2u) << out;
  EXPECT_EQ(count(out, "Password: "), 3u) << out;
  EXPECT_EQ(count(out, "Domain: "), 2u) << out;
  EXPECT_EQ(count(out, "User Access Authentication\n"), 1u) << out;
  // The heading comes after the server, right before the first of the other questions.
  EXPECT_NE(out.find("SSL VPN Server: User Access Authentication\nUser: "), std::string::npos) << out;
  // Standard input is a pipe: reported at the password prompt, which still reads the answer.
  EXPECT_NE(out.find("Password: stdin is not tty terminal\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("End of input"), std::string::npos) << out;
  EXPECT_EQ(out.find("pw1"), std::string::npos) << "the password was shown";
}

TEST_F(CorvantisBinary, EverythingOnTheCommandLineAsksNothing) {
  RunResult r = run({"-u", "u", "-p", "p", "-d", "d", kServer});
  EXPECT_EQ(r.out.find("User Access Authentication"), std::string::npos) << r.out;
  for (const char* prompt : {"Server: ", "User: ", "Password: ", "Domain: "})
    EXPECT_EQ(r.out.find(prompt), std::string::npos) << r.out;
}

TEST_F(CorvantisBinary, EndOfInputAtAnyPromptEndsTheProgram) {
  struct Case {
    std::string input;
    const char* prompt;
  };
  const Case cases[] = {
      {"", "server"},
      {"  \n", "server"},
      {std::string(kServer) + "\n", "user"},
      {std::string(kServer) + "\nuser1\n", "password"},
      {std::string(kServer) + "\nuser1\n   \n", "password"},
      {std::string(kServer) + "\nuser1\npw\n", "domain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    RunResult r = run({}, c.input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find(std::string("End of input at the ") + c.prompt + " prompt; exiting.\n"), std::string::npos)
        << r.out;
    EXPECT_LT(r.out.size(), 1000u) << "asked again and again";
  }
}

TEST_F(CorvantisBinary, EchoIsRestoredWhenInputEndsAtThePasswordPrompt) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  ASSERT_TRUE(t.c_lflag & ECHO);

  RunOptions o = options();
  o.stdinFd = slave;
  ChildProcess child(CV_CLI_BINARY, {"-u", "u", "-d", "d", kServer}, o);
  ASSERT_TRUE(child.waitForOutput("Password: ")) << child.out() << child.err();
  // The prompt is printed before echo goes off.
  EXPECT_TRUE(cvtest::waitUntil([&] { return tcgetattr(slave, &t) == 0 && !(t.c_lflag & ECHO); }))
      << "password read with echo on";

  ASSERT_EQ(write(master, "\x04", 1), 1);  // end of input on a terminal
  RunResult r = child.wait();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("End of input at the password prompt"), std::string::npos) << r.out;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO) << "echo left off";
  EXPECT_EQ(r.out.find("stdin is not tty terminal"), std::string::npos) << r.out;
  close(master);
  close(slave);
}

TEST_F(CorvantisBinary, OptionsOverrideSavedPreferences) {
  home.write(".corvantis", "[preferences]\nautoReconnect=false\nmtu=1400\ndnsMode=onlyRemote\n");
  struct Case {
    std::vector<std::string> args;
    const char* effective;
  };
  const Case cases[] = {
      {{}, "main:autoReconnect = 0, mtu = 1400, pppSync = 0, dnsMode = onlyRemote"},
      {{"--auto-reconnect", "-M", "1500", "--dns-only-local", "-s"},
       "main:autoReconnect = 1, mtu = 1500, pppSync = 1, dnsMode = onlyLocal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effective);
    unlink(home.file(".corvantis.log").c_str());
    RunOptions o = options();
    o.env.push_back({"CVLOGPRIORITY", "debug"});
    RunResult r = runBinary(CV_CLI_BINARY, c.args, o);
    std::string log = readFile(home.file(".corvantis.log"));
    EXPECT_NE(log.find("loadProfiles:autoReconnect = false"), std::string::npos) << "store not read:\n" << log;
    EXPECT_NE(log.find(c.effective), std::string::npos) << log;
  }
}

// -r writes the diagnostic report and ends with status 1, before any lock or banner.
TEST_F(CorvantisBinary, DiagOptionWritesTheReport) {
  for (const char* option : {"-r", "--diag", "--diagnostic"}) {
    SCOPED_TRACE(option);
    const std::string path = std::string("/tmp/report") + (option + 1) + ".tgz";
    RunResult r = run({option, path});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    RunResult list = runBinary("/bin/tar", {"tzf", path}, {});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("diag.txt"), std::string::npos) << list.out;
  }
  struct stat st;
  EXPECT_NE(stat(kLockPath, &st), 0);
}

// The helper words reach their piece without the client's start-up (no banner, no lock), and end
// with status 0. What each did is seen in the test's private /etc and /run (tests/isolate.sh).
TEST_F(CorvantisBinary, HelperWordsReachTheirPieceWithoutTheClientStart) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::function<void(const RunResult&)> check;
  };
  const Case cases[] = {
      // Fewer than four hook arguments: the link-up run does nothing, not even write the address.
      {{"-n", "ppp0"}, {}, [](const RunResult&) { EXPECT_FALSE(exists("/etc/ppp/sslvpn.clientip")); }},
      {{"-n", "ppp0", "/dev/pts/1", "38400"},
       {},
       [](const RunResult&) { EXPECT_FALSE(exists("/etc/ppp/sslvpn.clientip")); }},
      {{"--interface-up"}, {}, [](const RunResult&) { EXPECT_FALSE(exists("/etc/ppp/sslvpn.clientip")); }},
      // Four hook arguments, up to the local address: the whole link-up.
      {{"-n", "ppp0", "/dev/pts/1", "38400", "10.9.0.2"},
       {},
       [](const RunResult&) {
         EXPECT_EQ(readFile("/etc/ppp/sslvpn.clientip"), "10.9.0.2\n");
         EXPECT_TRUE(exists("/etc/ppp/sslvpnroutecleanup"));
       }},
      // The link-down run stops the monitor program.
      {{"-c"}, {}, [](const RunResult&) { EXPECT_EQ(readFile("/run/com.quenzor.corvantis.cvMonitor"), "0"); }},
      {{"--setup-dns"},
       {{"DNS1", "10.0.0.53"}, {"DNSMODE", "onlyRemote"}},
       [](const RunResult&) { EXPECT_EQ(readFile("/etc/resolv.conf"), "nameserver 10.0.0.53\n"); }},
      {{"-i"}, {}, [](const RunResult&) { EXPECT_TRUE(exists("/etc/ppp/sslvpnroute")); }},
      {{"--install-helper"}, {}, [](const RunResult&) { EXPECT_TRUE(exists("/etc/ppp/sslvpnroute")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    unlink(kLockPath);
    for (const char* path : {"/etc/ppp/sslvpnroute", "/etc/ppp/sslvpn.clientip", "/etc/ppp/sslvpnroutecleanup"})
      unlink(path);
    RunOptions o = options();
    o.env.insert(o.env.end(), c.env.begin(), c.env.end());
    const RunResult r = runBinary(CV_CLI_BINARY, c.args, o);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find(kBanner), std::string::npos) << r.out;
    EXPECT_FALSE(exists(kLockPath));
    c.check(r);
  }
  // Uninstalling as root would reach the machine's own /usr: here only the refusal an ordinary user
  // gets (the uninstaller itself is tested under an overlay of /usr).
  const RunResult r = runBinary("/usr/bin/setpriv", {"--reuid=4242", "--regid=4242", "--clear-groups", CV_CLI_BINARY,
                                                     "--uninstall"},
                                options());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Uninstall failed due to insufficient permission!\nTry running '/usr/sbin/uninstallCorvantis' instead.\n");
}

}  // namespace
