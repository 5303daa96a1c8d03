/*
 * Writes the command line's fixed texts. The usage help and the version lines go to standard error
 * and end the process with status 1, while the cipher list goes to standard output and returns to
 * its caller. The usage text is built from two static line tables with the timeout line printed
 * between them, so that line can show the built-in default, and it closes with an example command
 * around a placeholder server name.
 */
#include "cli/banner.h"

#include <cstdio>
#include <cstdlib>

#include "core/client/startup.h"
#include "core/session/ciphers.h"

namespace {

// Used only by the usage text, where it is formatted into the timeout line; nothing here applies
// it to a setting.
constexpr int kDefaultTimeoutSeconds = 30;
constexpr const char* kExampleServer = "vpn.example.com";

// Lines printed before the timeout option. The -t entry is in neither table because its text
// carries a number.
constexpr const char* kUsageHead[] = {
    "Usage: corvantis [OPTIONS] [server[:port]]",
    "  -u, --username=USERNAME",
    "  -p, --password=PASSWORD",
    "  -d, --domain=DOMAIN",
};

// Lines printed after the timeout line, in order. The empty strings come out as blank separator
// lines, and the last entry is followed by the example command that usage() writes itself.
constexpr const char* kUsageBody[] = {
    "  -e, --cipher=CIPHER     SSL cipher to use",
    "  -C, --cipher-list       Display list of available SSL ciphers and exit",
    "      --trust-sha256=FINGERPRINT",
    "                          Trust the server certificate with this SHA-256",
    "                          fingerprint (64 hex digits) for this run",
    "  -m, --no-routes         Disable installation of remote routes",
    "                          (testing option, not recommended for normal use)",
    "      --no-scripts        Do not download or run the appliance's scripts",
    "  -M, --mtu=MTU           Specify MTU size in bytes",
    "",
    "  -s, --ppp-sync          Select sync PPP mode",
    "  -a, --ppp-async         Select async PPP mode",
    "      --ppp=WHICH         Who speaks PPP: pppd, builtin (the client's own",
    "                          engine on a tun device; needs root) or auto",
    "                          (default: pppd when the kernel has PPP)",
    "",
    "      --auto-reconnect    Automatically reconnect in case of failure",
    "      --no-reconnect      Do not reconnect in case of failure",
    "",
    "      --dns-prefer-remote Try remote DNS first, then try local DNS",
    "      --dns-only-remote   Only use remote DNS servers",
    "      --dns-only-local    Only use local DNS servers",
    "      --dns-resolv-conf   Write DNS settings to /etc/resolv.conf even where",
    "                          systemd-resolved manages DNS",
    "",
    "  -r, --diag=FILENAME     Generate a diagnostic report and exit",
    "  -v, --version           Display full Corvantis version information and exit",
    "  -V, --version-num       Display Corvantis version number and exit",
    "  -h, --help              Display this usage information",
    "  server                  Specify the SSL VPN or UTM device either in",
    "                          fully-qualified domain name (FQDN) or IP address",
    "  The default port for server is 443 if not specified.",
    "  Example:",
};

}  // namespace

// Status 1 even for -h, because the option parser sends help, '?' and every unknown option here
// alike.
void usage() {
  fprintf(stderr, "%s\n%s\n", cvTitleLine(), kCvSecondTitleLine);
  for (const char* line : kUsageHead) fprintf(stderr, "%s\n", line);
  // The built-in default, not the current value: the help describes the program, not this run.
  fprintf(stderr, "  -t, --timeout           Login timeout in seconds (default is %d sec)\n", kDefaultTimeoutSeconds);
  for (const char* line : kUsageBody) fprintf(stderr, "%s\n", line);
  fprintf(stderr, "    corvantis -u u1 -p p1 -d LocalDomain %s\n", kExampleServer);
  exit(1);
}

void showVersion(bool numberOnly) {
  if (numberOnly) {
    fprintf(stderr, "%s\n", kCvProductVersion);
  } else {
    fprintf(stderr, "%s\n%s\n%s\n", cvTitleLine(), kCvVendorName, kCvSecondTitleLine);
  }
  exit(1);
}

void printCipherList() {
  puts("Encryption Cipher List:");
  // cipherCmds is read up to its first null or empty entry, so that entry marks the end of the
  // list rather than the array's size. Names placed after such an entry are never printed.
  for (const char* name : cipherCmds) {
    if (!name || !*name) break;
    printf("\t%s\n", name);
  }
  fflush(stdout);
}
