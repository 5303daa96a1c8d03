// Post-connection scripts named by the appliance: downloading them into the per-slot directories
// under /tmp/postscript and running them detached once the link is up.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/settings.h"
#include "core/session/session_token.h"

inline constexpr const char* kPostScriptRoot = "/tmp/postscript";

// Whether the appliance's post-connection scripts are downloaded and run at all. On by default; the
// command line's --no-scripts turns it off before the first attempt. Written by the front end, read
// by get_remote_scripts and runScript.
void setApplianceScriptsAllowed(bool allowed);
[[nodiscard]] bool applianceScriptsAllowed();

// Empties the slot directories and downloads every file the appliance names in the kMaxScripts
// slots of `remoteScriptsTable` (the driver passes gSettings.remoteScripts; a slot names its files
// separated by "|"). Always 0: a failed download is reported but never fails the connection.
int get_remote_scripts(SSL_CTX* ctx, char* destination, const SessionToken& token, int timeout,
                       const RemoteScriptEntry* remoteScriptsTable);

// Downloads one script into `savePath`. 1 saved, 0 failed (the file is then deleted).
int download_scriptfile(SSL_CTX* ctx, char* destination, const SessionToken& token, int timeout, char* name,
                        const char* savePath);

// Runs `path` with `args` in `dir` through the shell, detached (double fork), as the user the client
// acts for (under sudo or pkexec that user's identity, never root's) and with a clean environment
// for that user. Returns the pid of the first child, or a negative value when no child was started
// (also when the scripts are not allowed); the caller does not wait.
// A path inside the download directories is run only when its directory passes
// isPrivateScriptDir and the file is ours; it then reaches the shell as one word.
int runScript(const char* path, const char* args, const char* dir);

// The shell command runScript runs: "cd <dir>;<path> <args>" with the parts that are not empty.
// `dir` is one shell word; `path` and `args` are the appliance's command text and stay as given,
// except that a path inside the download directories is one word too. Nullopt (after logging why)
// when the command would not fit runScript's 512-byte command buffer or names a downloaded file
// that cannot be trusted; an empty text for an empty path.
[[nodiscard]] std::optional<std::string> composeScriptCommand(const char* path, const char* args, const char* dir);

// The slot directory "/tmp/postscript/<slot>".
std::string postScriptDir(int slot);

// True when `name` can be used as a file name inside a download directory: not empty, not "." or
// "..", no "/" and no control characters.
[[nodiscard]] bool isPlainScriptName(std::string_view name);

// True when `path` is a real directory (not a symbolic link) owned by this process's user and not
// writable by group or others, so nothing in it was planted by another user. Logs why when not.
[[nodiscard]] bool isPrivateScriptDir(const char* path);

// Creates `path` with mode 0755 when it is missing (never through a symbolic link), then applies
// isPrivateScriptDir.
[[nodiscard]] bool ensurePrivateScriptDir(const char* path);
