#include "cli/command_line.h"

#include <getopt.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "cli/banner.h"
#include "cli/core_calls.h"
#include "cli/terminal_prompts.h"
#include "core/client/ppp_backend.h"
#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/profiles/password_protection.h"
#include "core/session/cert_validation.h"
#include "core/session/ciphers.h"
#include "core/session/remote_scripts.h"

namespace {

constexpr const char* kShortOptions = "imhvV?d:u:x:p:t:e:r:DICsaM:";
constexpr int kInterfaceUpOption = 0x100;  // reachable through the long form only
constexpr int kNoScriptsOption = 0x101;
constexpr int kTrustSha256 = 0x102;
constexpr int kPppOption = 0x103;

// Options with a flag target store their value themselves; the parser then returns 0.
const struct option kLongOptions[] = {
    {"interface-up", no_argument, nullptr, kInterfaceUpOption},
    {"install-helper", no_argument, nullptr, 'i'},
    {"username", required_argument, nullptr, 'u'},
    {"password", required_argument, nullptr, 'p'},
    {"domain", required_argument, nullptr, 'd'},
    {"no-routes", no_argument, nullptr, 'm'},
    {"timeout", required_argument, nullptr, 't'},
    {"help", no_argument, nullptr, 'h'},
    {"diag", required_argument, nullptr, 'r'},
    {"diagnostic", required_argument, nullptr, 'r'},
    {"cipher", required_argument, nullptr, 'e'},
    {"cipher-list", no_argument, nullptr, 'C'},
    {"version", no_argument, nullptr, 'v'},
    {"version-num", no_argument, nullptr, 'V'},
    {"ppp-sync", no_argument, nullptr, 's'},
    {"ppp-async", no_argument, nullptr, 'a'},
    {"mtu", required_argument, nullptr, 'M'},
    {"auto-reconnect", no_argument, &gSettings.autoReconnect, 1},
    {"no-reconnect", no_argument, &gSettings.autoReconnect, 0},
    {"dns-prefer-remote", no_argument, &gSettings.dnsMode, 0},
    {"dns-only-remote", no_argument, &gSettings.dnsMode, 1},
    {"dns-only-local", no_argument, &gSettings.dnsMode, 2},
    {"dns-resolv-conf", no_argument, &gSettings.dnsResolvConf, 1},
    {"ppp-sync-force", no_argument, &gClientCapabilities.asyncSupported, 0},
    {"ppp-async-force", no_argument, &gClientCapabilities.syncSupported, 0},
    {"always-trust", no_argument, &gAlwaysTrust, 1},
    {"no-scripts", no_argument, nullptr, kNoScriptsOption},
    {kTrustSha256Option, required_argument, nullptr, kTrustSha256},
    {"ppp", required_argument, nullptr, kPppOption},
    {nullptr, 0, nullptr, 0},
};

// Protects the password given on the command line and blanks it where it stood, in every form
// (-p secret, -psecret, --password=secret, --password secret): optarg always points into the
// argument text itself, which is what other users read through the process list.
void takePassword(char* text, SecretBuffer* encryptedPassword) {
  std::optional<SecretBuffer> protectedForm = protectSecret(text);
  secureWipe(text, strlen(text));
  if (!protectedForm) {
    cvlogUser(CVLOG_ERROR, CVLOG_AUTH, "The password could not be protected; it will be asked for.");
    encryptedPassword->clear();
    return;
  }
  *encryptedPassword = std::move(*protectedForm);
  CVLOG(CVLOG_TRACE, CVLOG_AUTH, "%s:%d:*encryptedPwdLen = %zd", __func__, __LINE__,
        static_cast<ssize_t>(encryptedPassword->size()));
}

void takeCipher(const char* name) {
  if (strcmp(name, "-h") == 0) {
    printCipherList();
    exit(1);
  }
  gCipher = setCipherCmdOptions(name);
  if (!gCipher) {
    printf("bad cipher cmd '%s'\n", name);
    fflush(stdout);
    exit(-1);
  }
}

// The bound of connecting to the appliance and of each of its answers, the password change's
// included. A bound of no time at all would fail every exchange, and text that is no number would
// count as that.
void takeTimeout(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long seconds = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || seconds < 1 || seconds > INT_MAX) {
    fprintf(stderr, "bad timeout '%s': a number of seconds above 0 is expected\n", text);
    exit(1);
  }
  gTimeout = static_cast<int>(seconds);
  gSessionTimeout = static_cast<int>(seconds);
}

void takeTrustedFingerprint(const char* text) {
  const std::optional<Sha256Fingerprint> fingerprint = parseFingerprint(text);
  if (!fingerprint) {
    fprintf(stderr, "bad SHA-256 fingerprint '%s': 64 hexadecimal digits are expected\n", text);
    exit(1);
  }
  trustCertificateForRun(*fingerprint);
}

}  // namespace

void parseCommandLineArgs(int argc, char** argv, std::string* server, std::string* user,
                          SecretBuffer* encryptedPassword, std::string* domain, int* noRoutes, bool* daemonMode) {
  optind = 0;  // a full restart of the parser, whatever ran it before
  for (;;) {
    int option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 0:
        break;  // a flag target took the value
      case kInterfaceUpOption:
        cli::interfaceUp(argc, argv);
        exit(0);
      case 'i':
        exit(cli::installHelper() == 0 ? 0 : 1);
      case kNoScriptsOption:
        setApplianceScriptsAllowed(false);
        break;
      case kPppOption:
        if (const std::optional<PppChoice> choice = pppChoiceFromString(optarg)) {
          gPppChoice = *choice;
          break;
        }
        fprintf(stderr, "bad --ppp value '%s': auto, pppd or builtin\n", optarg);
        usage();
      case 'u':
        *user = optarg;
        break;
      case 'p':
        takePassword(optarg, encryptedPassword);
        break;
      case 'd':
        *domain = optarg;
        break;
      case 'm':
        *noRoutes = 1;
        break;
      case 't':
        takeTimeout(optarg);
        break;
      case kTrustSha256:
        takeTrustedFingerprint(optarg);
        break;
      case 'r':
        (void)cli::diagnosticReport(optarg);
        exit(1);
      case 'e':
        takeCipher(optarg);
        break;
      case 'C':
        printCipherList();
        exit(1);
      case 'v':
        showVersion(false);
      case 'V':
        showVersion(true);
      case 's':
        gSettings.pppSync = 1;
        break;
      case 'a':
        gSettings.pppSync = 0;
        break;
      case 'M':
        gSettings.mtu = atoi(optarg);
        break;
      case 'D':
        *daemonMode = true;
        break;
      case 'I':
        *daemonMode = false;
        break;
      case 'x':
        break;  // swallowed: "-xapps" is looked for separately
      default:  // 'h', '?' and every unknown option
        usage();
    }
  }
  if (optind < argc) *server = argv[optind];
}

bool hasArgument(int argc, char** argv, const char* word) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && strcmp(argv[i], word) == 0) return true;
  return false;
}
