// The command line's calls into the rest of the program: the connection, the pppd hook runs, the
// installer, the DNS helper, the diagnostic report and the exit handling, gathered in one place.
#pragma once

#include <cstddef>

class SecretBuffer;

namespace cli {

// One connection attempt; the result code of the connection driver.
int launchClient(const char* user, const SecretBuffer& encryptedPassword, const char* domain, const char* server,
                 char* messageBuffer, size_t messageSize);

// The pppd hook runs: link up (the whole command line) and link down.
void interfaceUp(int argc, char** argv);
void interfaceDown();

// Install helper; 0 when every step succeeded.
int installHelper();
void uninstall();

// The DNS helper run: settings from the environment, restore, apply.
void dnsHelper();

// Writes the diagnostic report to `path`; 0 on success.
int diagnosticReport(const char* path);

// The client's exit handling, run once when the client role ends. It must not end the process
// itself (it runs from atexit).
int exitHandling();

}  // namespace cli
