// The EPC agent that the appliance serves and the client installs in the user's home: the library
// "libCorvantisEpc.so" (Evaluate judges any condition, GetOsInfo reports host facts) or, from older
// appliances, the program "epcagent" that judges one OPSWAT condition per run.
//
// The agent is the appliance's code. Run as root through sudo, the client never loads or runs it
// itself: a child process that has taken the invoking user's identity and a clean environment does,
// and passes the answer back through a pipe. Root on its own account, or a plain user, loads the
// library into this process, where it stays for the life of the process.
//
// Agent library state (owned here, used by the evaluation and the host-information query, touched
// only by the thread that runs the connection): gEpcProxyHandle, gEvaluateFnp, gGetOsInfoFnp.
#pragma once

#include <optional>
#include <string>

#include "core/base/unique_fd.h"

using EpcEvaluateFn = int (*)(const char* decodedLiteral);
using EpcGetOsInfoFn = int (*)(int kind, char** text);

extern void* gEpcProxyHandle;
extern EpcEvaluateFn gEvaluateFnp;
extern EpcGetOsInfoFn gGetOsInfoFnp;

inline constexpr const char* kEpcAgentLibrary = "libCorvantisEpc.so";
inline constexpr const char* kEpcAgentProgram = "epcagent";

// One condition judged by the agent library: 0 holds, 1 does not, -1 library or entry unavailable.
int epcProfileCheckNew(const char* decodedLiteral);
// One condition judged by the first-generation agent program: 0 holds, 1 does not, -1 failure.
int epcProfileCheck(const char* decodedLiteral);
// The agent library's text for `kind` (0 equipment id, 1 system version, 2 system name, 4), copied
// into `out` (at most outSize - 1 characters): 1; 0 when the library reports failure; -1 when the
// library or its entry point is unavailable.
int epcGetOsInfo(int kind, char* out, int outSize);

// Unloads the agent library and forgets its entry points.
void epcUnloadAgentLibrary();

// The home whose agent directory is used: the home of the user the client acts for, chosen as for
// every other file of that user (openHomeDir: $HOME when it is that user's, else the password
// database's home). Nullopt when there is none, or when a root process cannot tell which user it
// acts for.
[[nodiscard]] std::optional<std::string> epcAgentHome();
// epcAgentHome() + "/.quenzor/EPC".
[[nodiscard]] std::optional<std::string> epcAgentDirectory();
// Opens the agent directory (creating its two levels, given to the user, when `create` is set)
// without following a symbolic link below the home directory; every level must belong to the user.
// Invalid when it cannot.
[[nodiscard]] UniqueFd openEpcAgentDirectory(bool create);
