// The client role's command line: options, the values they collect and the settings they change.
#pragma once

#include <string>

#include "core/base/secret_buffer.h"

// Server, user name, domain and the password in protected form (never in plain text). A value that
// is empty is missing and asked for on the terminal.
struct ClientCredentials {
  std::string server;
  std::string user;
  SecretBuffer encryptedPassword;
  std::string domain;
};

// Runs the option parser over argv. Options that only show something (usage, version, cipher list,
// diagnostic report, install helper) end the process from here. A password is protected at once and
// its characters in argv are overwritten, so that it does not stay readable in the process list.
// The first argument left after the options is the server; further ones are ignored.
void parseCommandLineArgs(int argc, char** argv, std::string* server, std::string* user,
                          SecretBuffer* encryptedPassword, std::string* domain, int* noRoutes, bool* daemonMode);

// True when one of argv[1..argc-1] is exactly `word`.
[[nodiscard]] bool hasArgument(int argc, char** argv, const char* word);
