/*
 * Tests the command-line parser by feeding it argument vectors and checking what it leaves behind.
 * The Argv helper builds a writable argv, with a program name in front, the way main receives one.
 * The CommandLine fixture resets every global the parser writes, and parse() gathers its remaining
 * outputs into a Parsed. Table-driven cases then cover each option's target, password protection
 * and blanking in all four spellings, and exact-name lookup in the cipher table.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/client/ppp_backend.h"
#include "core/client/settings.h"
#include "core/profiles/password_protection.h"
#include "core/session/ciphers.h"

namespace {

// A command line whose argument texts live in writable memory, as main's do.
class Argv {
 public:
  // The program name goes in first, so user arguments start at index 1. The char pointers point
  // into texts_' own buffers, so texts_ must not be resized after this loop runs; the final
  // nullptr ends argv as main's does.
  explicit Argv(std::vector<std::string> args) : texts_(std::move(args)) {
    texts_.insert(texts_.begin(), "corvantis");
    for (auto& t : texts_) pointers_.push_back(t.data());
    pointers_.push_back(nullptr);
  }
  // Counts the program name, so Argv({"-p", "x"}) gives 3.
  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }
  // The argument's bytes as the process list would show them (up to its original length).
  std::string raw(size_t index) const { return texts_[index]; }

 private:
  // Owns the argument bytes that the parser may overwrite in place.
  std::vector<std::string> texts_;
  // One pointer per text plus the terminating null.
  std::vector<char*> pointers_;
};

// Collects the outputs the parser writes through pointers rather than into globals.
struct Parsed {
  std::string server, user, domain;
  SecretBuffer encryptedPassword;
  int noRoutes = 0;
  bool daemonMode = false;
};

class CommandLine : public ::testing::Test {
 protected:
  // The parser writes global settings, so they are put back to known defaults before each parse.
  void SetUp() override {
    initGlobalSettings();
    initClientCapabilities();
    gTimeout = 30;
    gSessionTimeout = 30;
    gCipher = nullptr;
    gAlwaysTrust = 0;
    gPppChoice = PppChoice::Auto;
  }
  // Passes the address of each Parsed field to the parser, which fills in those it sees options
  // for.
  Parsed parse(Argv& args) {
    Parsed p;
    parseCommandLineArgs(args.argc(), args.argv(), &p.server, &p.user, &p.encryptedPassword, &p.domain, &p.noRoutes,
                         &p.daemonMode);
    return p;
  }
};

TEST_F(CommandLine, OptionsSetTheirTargets) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Parsed&)> check;
  };
  // Where options conflict, the later one wins: --no-reconnect then --auto-reconnect leaves 1. "-x
  // apps" takes "apps" as the option's value, so no server is set, while "-xapps" is a single
  // option and "srv" becomes the server.
  const Case cases[] = {
      {{"--no-reconnect"}, [](const Parsed&) { EXPECT_EQ(gSettings.autoReconnect, 0); }},
      {{"--no-reconnect", "--auto-reconnect"}, [](const Parsed&) { EXPECT_EQ(gSettings.autoReconnect, 1); }},
      {{"--dns-only-remote"}, [](const Parsed&) { EXPECT_EQ(gSettings.dnsMode, 1); }},
      {{"--dns-only-local", "--dns-prefer-remote"}, [](const Parsed&) { EXPECT_EQ(gSettings.dnsMode, 0); }},
      {{"--dns-only-remote", "--dns-resolv-conf"},
       [](const Parsed&) {
         EXPECT_EQ(gSettings.dnsResolvConf, 1);
         EXPECT_EQ(gSettings.dnsMode, 1);
       }},
      {{"--ppp-sync-force"},
       [](const Parsed&) {
         EXPECT_EQ(gClientCapabilities.asyncSupported, 0);
         EXPECT_EQ(gClientCapabilities.syncSupported, 1);
       }},
      {{"--ppp-async-force"},
       [](const Parsed&) {
         EXPECT_EQ(gClientCapabilities.syncSupported, 0);
         EXPECT_EQ(gClientCapabilities.asyncSupported, 1);
       }},
      {{"--always-trust"}, [](const Parsed&) { EXPECT_EQ(gAlwaysTrust, 1); }},
      {{}, [](const Parsed&) { EXPECT_EQ(gPppChoice, PppChoice::Auto); }},
      {{"--ppp=builtin"}, [](const Parsed&) { EXPECT_EQ(gPppChoice, PppChoice::Builtin); }},
      {{"--ppp", "builtin", "--ppp=pppd"}, [](const Parsed&) { EXPECT_EQ(gPppChoice, PppChoice::Pppd); }},
      {{"--ppp=builtin", "--ppp=auto"}, [](const Parsed&) { EXPECT_EQ(gPppChoice, PppChoice::Auto); }},
      {{"-s"}, [](const Parsed&) { EXPECT_EQ(gSettings.pppSync, 1); }},
      {{"--ppp-sync", "-a"}, [](const Parsed&) { EXPECT_EQ(gSettings.pppSync, 0); }},
      {{"-M", "1400"}, [](const Parsed&) { EXPECT_EQ(gSettings.mtu, 1400); }},
      {{"--mtu=99999"}, [](const Parsed&) { EXPECT_EQ(gSettings.mtu, 99999); }},  // no range check
      {{"-t", "5"},
       [](const Parsed&) {
         EXPECT_EQ(gTimeout, 5);
         EXPECT_EQ(gSessionTimeout, 5);  // the login's bound too
       }},
      {{"--timeout=120"}, [](const Parsed&) { EXPECT_EQ(gSessionTimeout, 120); }},
      {{"-m"}, [](const Parsed& p) { EXPECT_EQ(p.noRoutes, 1); }},
      {{"--no-routes"}, [](const Parsed& p) { EXPECT_EQ(p.noRoutes, 1); }},
      {{"-D"}, [](const Parsed& p) { EXPECT_TRUE(p.daemonMode); }},
      {{"-D", "-I"}, [](const Parsed& p) { EXPECT_FALSE(p.daemonMode); }},
      {{"-x", "apps"}, [](const Parsed& p) { EXPECT_EQ(p.server, ""); }},
      {{"-xapps", "srv"}, [](const Parsed& p) { EXPECT_EQ(p.server, "srv"); }},
      {{"-e", "AES128-SHA"}, [](const Parsed&) { EXPECT_EQ(gCipher, cipherCmds[17]); }},
      {{"--cipher=DHE-DSS-AES128-SHA"}, [](const Parsed&) { EXPECT_EQ(gCipher, cipherCmds[28]); }},
      {{"-u", "bob", "--domain=LocalDomain"},
       [](const Parsed& p) {
         EXPECT_EQ(p.user, "bob");
         EXPECT_EQ(p.domain, "LocalDomain");
       }},
      {{"srv1", "srv2", "-d", "dom"},
       [](const Parsed& p) {
         EXPECT_EQ(p.server, "srv1");  // the first one; options may follow it
         EXPECT_EQ(p.domain, "dom");
       }},
      {{"--username", "u2", "[::1]:8443"}, [](const Parsed& p) { EXPECT_EQ(p.server, "[::1]:8443"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Runs SetUp again for each case, so one case's options cannot carry into the next.
    SetUp();
    Argv args(c.args);
    c.check(parse(args));
  }
}

// Each index counts the program name at 0, so in {"-p", secret} the password is argument 2, and in
// {"-p" + secret} it is argument 1.
TEST_F(CommandLine, PasswordIsProtectedAndBlankedInEveryForm) {
  const std::string secret = "pa55-Word";
  struct Case {
    std::vector<std::string> args;
    size_t index;  // argument that held the password
  };
  const Case cases[] = {
      {{"-p", secret}, 2},
      {{"-p" + secret}, 1},
      {{"--password=" + secret}, 1},
      {{"--password", secret}, 2},
      {{"-p", "first", "-p", secret}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Argv args(c.args);
    Parsed p = parse(args);
    // The password is kept only in protected form, and it must decrypt back to the exact text
    // given.
    ASSERT_FALSE(p.encryptedPassword.empty());
    std::optional<SecretBuffer> plain = unprotectSecret(p.encryptedPassword);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), secret);
    // The protected buffer must not contain the plain password anywhere.
    EXPECT_EQ(p.encryptedPassword.view().find(secret), std::string_view::npos) << "kept in plain text";

    std::string raw = args.raw(c.index);
    EXPECT_EQ(raw.find(secret), std::string::npos);
    // Blanking keeps each argument's length and zeroes only the password bytes. For example,
    // "-ppa55-Word" becomes "-p" followed by 9 NUL bytes, and the option prefix stays readable.
    EXPECT_EQ(raw.substr(raw.size() - secret.size()), std::string(secret.size(), '\0'));
    std::string prefix = raw.substr(0, raw.size() - secret.size());
    EXPECT_TRUE(prefix == "" || prefix == "-p" || prefix == "--password=") << prefix;
  }
}

// A zero-length -p value leaves the protected buffer empty, just as if no password had been given.
TEST_F(CommandLine, EmptyPasswordCountsAsMissing) {
  Argv args({"-p", ""});
  EXPECT_TRUE(parse(args).encryptedPassword.empty());
}

// The table has 32 slots. The first null ends the names, and every slot after it must also be
// null.
TEST(CipherTable, TwentyNineNamesThenEmptySlots) {
  std::string joined;
  int names = 0;
  for (const char* name : cipherCmds) {
    if (!name) break;
    if (names++) joined += ':';
    joined += name;
  }
  EXPECT_EQ(names, 29);
  for (int i = names; i < 32; ++i) EXPECT_EQ(cipherCmds[i], nullptr);
  EXPECT_EQ(joined.size(), 605u);
  // Searching backwards from position 0 turns rfind into a starts-with check on the first two
  // names.
  EXPECT_EQ(joined.rfind("ECDHE-RSA-RC4-SHA:ECDHE-RSA-AES256-GCM-SHA384:", 0), 0u);

  EXPECT_EQ(setCipherCmdOptions("AES128-SHA"), cipherCmds[17]);
  EXPECT_EQ(setCipherCmdOptions("DHE-DSS-AES128-SHA"), cipherCmds[28]);
  // Lookup accepts one name only, matched exactly and with case: lowercase names, keywords such as
  // ALL, empty strings and colon-joined lists all return nullptr.
  for (const char* bad : {"aes128-sha", "ALL", "", "AES128-SHA:RC4-SHA"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(setCipherCmdOptions(bad), nullptr);
  }
  EXPECT_EQ(setCipherCmdOptions(nullptr), nullptr);
}

}  // namespace
