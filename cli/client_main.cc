/*
 * Runs the corvantis program. A first argument may select a helper role that runs and returns at
 * once. Otherwise the client loads capabilities, global settings and saved profiles, lets the
 * command line override them, takes the single-instance lock, initialises the core and asks for
 * missing credentials. It then launches connections in a loop that repeats while auto-reconnect is
 * on and no disconnect was requested. Exit handling is registered only after the lock is held, so
 * a helper role that returns early does not run it.
 */
#include "cli/client_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cli/command_line.h"
#include "cli/core_calls.h"
#include "cli/terminal_prompts.h"
#include "core/client/connection_driver.h"
#include "core/client/settings.h"
#include "core/client/startup.h"
#include "core/log/cvlog.h"
#include "core/profiles/profile_store.h"

namespace {

constexpr size_t kMessageBufferSize = 255;

int runInterfaceUp(int argc, char** argv) {
  CVLOG(CVLOG_INFO, CVLOG_CONNECT, "PPP interface up");
  cli::interfaceUp(argc, argv);
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "main", "PPP interface up - complete");
  return 0;
}

int runInterfaceDown(int, char**) {
  CVLOG(CVLOG_INFO, CVLOG_CONNECT, "PPP interface down");
  cli::interfaceDown();
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "main", "PPP interface down - complete");
  return 0;
}

int runUninstaller(int, char**) {
  CVLOG(CVLOG_INFO, CVLOG_GENERAL, "Corvantis uninstaller launched");
  cli::uninstall();
  return 0;
}

int runDnsHelper(int, char**) {
  CVLOG(CVLOG_INFO, CVLOG_GENERAL, "Corvantis DNS helper launched");
  cli::dnsHelper();
  return 0;
}

// For -n, a minArgc of 2 means the word counts only when argc is 3 or more. A bare `corvantis -n`
// falls through to the option parser, where -n is no known option.
struct HelperWord {
  const char* word;
  int minArgc;                    // the word counts only with more arguments than this
  int (*run)(int, char**);        // null: log `launched` and go on as the client
  const char* launched;
};

// The first argument selects a helper role before any option is parsed; the hook runs and the
// installer run without the single-instance lock.
constexpr HelperWord kHelperWords[] = {
    {"-n", 2, runInterfaceUp, nullptr},
    {"-c", 1, runInterfaceDown, nullptr},
    {"-i", 1, nullptr, "Corvantis installation helper launched"},
    {"--uninstall", 1, runUninstaller, nullptr},
    {"--setup-dns", 1, runDnsHelper, nullptr},
};

// Returns a status only when a helper ran; nullopt means carry on as the client. That covers argc
// below 2, no match and -i, whose entry only logs; the option parser later handles -i. Only
// argv[1] is compared, and the first matching entry wins.
std::optional<int> dispatchHelperWord(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  for (const HelperWord& helper : kHelperWords) {
    if (argc <= helper.minArgc || strcmp(argv[1], helper.word) != 0) continue;
    if (helper.run) return helper.run(argc, argv);
    CVLOG(CVLOG_INFO, CVLOG_GENERAL, "%s", helper.launched);
    return std::nullopt;
  }
  return std::nullopt;
}

// atexit takes a void() function, so the status from exitHandling is dropped here.
void runExitHandling() { (void)cli::exitHandling(); }

// autoReconnect and gShouldDisconnect are read after each launchClient returns. Only the result of
// the last attempt is returned.
int connectionLoop(const ClientCredentials& credentials) {
  int result;
  do {
    // A fresh zeroed buffer on every attempt, so no text from the previous attempt remains.
    char message[kMessageBufferSize] = {};
    result = cli::launchClient(credentials.user.c_str(), credentials.encryptedPassword, credentials.domain.c_str(),
                               credentials.server.c_str(), message, sizeof message);
    if (gSettings.autoReconnect != 0 && !gShouldDisconnect) {
      puts("Connection interrupted.  Reconnecting...");
      fflush(stdout);
      setCorvantisState(STATE_RECONNECTING);
    }
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:gShouldDisconnect = %s", "main", gShouldDisconnect ? "true" : "false");
  } while (gSettings.autoReconnect != 0 && !gShouldDisconnect);
  return result;
}

}  // namespace

int corvantisMain(int argc, char** argv) {
  cvlogInit();
  if (std::optional<int> status = dispatchHelperWord(argc, argv)) return *status;

  // Capabilities and defaults, then profiles, then the command line, so each later step overrides
  // the earlier ones. The force flags write into gClientCapabilities, so it must be set up before
  // parsing.
  initClientCapabilities();
  initGlobalSettings();
  (void)loadProfiles(nullptr);  // preferences and log levels; the options below override them

  ClientCredentials credentials;
  parseCommandLineArgs(argc, argv, &credentials.server, &credentials.user, &credentials.encryptedPassword,
                       &credentials.domain, &gNoRoutes, &gDaemonMode);
  CVLOG(CVLOG_DEBUG, CVLOG_CONFIG, "%s:autoReconnect = %d, mtu = %d, pppSync = %d, dnsMode = %s", "main",
        gSettings.autoReconnect, gSettings.mtu, gSettings.pppSync,
        cvDnsModeToString(static_cast<unsigned>(gSettings.dnsMode)));

  // -xapps skips the lock, so that run may start beside another instance. When the lock cannot be
  // taken, the program ends with status 0.
  if (!hasArgument(argc, argv, "-xapps") && !createPidLockFile()) return 0;

  CVLOG(CVLOG_INFO, CVLOG_GENERAL, "Corvantis launched");
  // Registered after the lock is held and before cvInit, so exit handling also runs when
  // initialisation fails.
  atexit(runExitHandling);
  if (!cvInit()) return 1;
  if (gAlwaysTrust)
    cvlogUser(CVLOG_WARN, CVLOG_GENERAL,
              "WARNING: --always-trust is set: the server's certificate is not checked at all. Anyone between "
              "this host and the appliance can pose as it and receive your password.");

  // A false result, for example when credentials could not be obtained, ends the program with
  // status 1.
  if (!promptForCredentials(credentials.server, credentials.user, credentials.encryptedPassword,
                            credentials.domain))
    return 1;
  const int result = connectionLoop(credentials);
  // After a password change the user starts the program again; that is no failure.
  return result == LAUNCH_RELAUNCH ? 0 : result;
}
