// Which EPC agent the appliance serves, which one is installed in the user's home, and installing
// the appliance's one: download into an exclusively created file, then unpack into the agent
// directory (as the invoking user when running through sudo), refusing any hostile archive.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class SessionToken;

// Versions are compared as dot-separated decimal numbers of at most 31 characters.
inline constexpr int kEpcVersionSize = 32;

// The installed-version files in the agent directory: the second generation's holds the version,
// the first generation's a line "VERSION=<version>".
inline constexpr const char* kEpcVersionFile = "version";
inline constexpr const char* kEpcVersionPropertiesFile = "version.properties";

// Asks the appliance which agent it serves: 0 with the version (at most versionSize - 1 characters)
// and the generation (1 second, 0 first); 1 on failure, told to the user.
int getEpcVersion(SSL_CTX* ctx, const char* host, const SessionToken& token, char* version,
                  int* secondGeneration, int versionSize, int timeoutSeconds);

// 0 when the installed-version file of that generation exists (its version, possibly empty, in
// `version`), 1 when it does not.
int getEpcInstallVersion(char* version, int versionSize, int secondGeneration);

// Downloads and unpacks the appliance's agent of that generation: 0 installed, 1 failed.
int installEpcAgent(SSL_CTX* ctx, const char* host, const SessionToken& token, int secondGeneration,
                    int timeoutSeconds);

// The appliance's version against the local one: 1 the appliance's is newer, -1 older, 0 equal.
int epcCompareVersion(const char* serverVersion, const char* localVersion);

namespace epc {

struct VersionAnswer {
  bool ok = false;
  std::string version;
  bool secondGeneration = false;
  const char* failure = nullptr;  // the message for the user when not ok
};
// Reads the agent version out of the first block of the appliance's answer.
[[nodiscard]] VersionAnswer parseVersionAnswer(std::string_view block, int versionSize);

// The version held by an installed-version file's first 128 bytes.
[[nodiscard]] std::string installedVersion(std::string_view content, bool secondGeneration, int versionSize);

// The package to ask for: by generation and by the machine name "uname -m" gives.
[[nodiscard]] std::string agentPackageName(bool secondGeneration, std::string_view machine);

// Unpacks a downloaded package into the agent directory and makes a first-generation agent
// executable. False with the reason in `error`.
[[nodiscard]] bool unpackAgentPackage(std::string_view package, bool secondGeneration, std::string& error);

}  // namespace epc
