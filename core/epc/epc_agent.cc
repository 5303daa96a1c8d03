/*
 * Runs the appliance's endpoint agent, either as a shared library loaded into this process or as
 * the older standalone program, and turns its answers into 0 holds, 1 does not, -1 unavailable.
 * Under sudo, the work goes to runAsUser or forkForUser for the invoking user, and the answer
 * comes back encoded as one status character. Otherwise the library is called here directly. The
 * library handle and its two entry points are globals: loadAgentLibrary fills them, lookUp
 * completes them lazily, and epcUnloadAgentLibrary clears them together, so no entry point
 * outlives the handle it was resolved from.
 */
#include "core/epc/epc_agent.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/core_turn.h"
#include "core/base/invoking_user.h"
#include "core/base/user_files.h"
#include "core/log/cvlog.h"

// Null until loadAgentLibrary succeeds; while it is non-null, later loads reuse it instead of
// opening the library again.
void* gEpcProxyHandle = nullptr;
EpcEvaluateFn gEvaluateFnp = nullptr;
EpcGetOsInfoFn gGetOsInfoFnp = nullptr;

namespace {

constexpr const char* kAgentSubdir = ".quenzor/EPC";
constexpr mode_t kAgentDirMode = 0755;
// The first-generation agent's exit statuses.
constexpr int kAgentHolds = 1;
constexpr int kAgentDoesNotHold = 2;

// Answers passed back from a child that ran the agent for the invoking user.
constexpr char kHolds = '0';
// runAsUser callers compare the child's answer against these characters, so a missing or unknown
// answer falls through to -1.
constexpr char kDoesNotHold = '1';
constexpr char kUnavailable = '-';

void reportNoInvokingUser() {
  CVLOG(CVLOG_ERROR, CVLOG_EPC, "EPC: SUDO_UID does not name a usable user; the EPC agent is not run");
}

// Loads the library by its bare name (the loader's normal search) and, when that finds none, from
// the agent directory the package was unpacked into. `category` is where the messages go.
bool loadAgentLibrary(int category) {
  if (gEpcProxyHandle) return true;
  // The entry points are cleared before a fresh load, so pointers resolved from a previously
  // closed handle are never called.
  gEvaluateFnp = nullptr;
  gGetOsInfoFnp = nullptr;
  void* handle = dlopen(kEpcAgentLibrary, RTLD_LAZY);
  if (!handle) {
    // This fallback is used only when the loader's own search fails; with no agent directory
    // known, the load fails.
    if (auto dir = epcAgentDirectory()) handle = dlopen((*dir + "/" + kEpcAgentLibrary).c_str(), RTLD_LAZY);
  }
  if (!handle) {
    const char* error = dlerror();
    CVLOG(CVLOG_ERROR, category, "Load EPC library(%s) failed. error(%s)", kEpcAgentLibrary, error ? error : "");
    return false;
  }
  gEpcProxyHandle = handle;
  return true;
}

// Looks up `name` unless `fn` holds it already; a library without it is unloaded.
template <class Fn>
bool lookUp(Fn& fn, const char* name) {
  if (fn) return true;
  // Calling dlerror first clears any stale error, so the message read after a failed dlsym belongs
  // to this lookup.
  dlerror();
  fn = reinterpret_cast<Fn>(dlsym(gEpcProxyHandle, name));
  if (fn) return true;
  const char* error = dlerror();
  CVLOG(CVLOG_ERROR, CVLOG_EPC, "dlsym failed. error(%s)", error ? error : "");
  // Unloading on a missing entry point makes the next call reopen the library from scratch instead
  // of keeping one that lacks the symbol.
  epcUnloadAgentLibrary();
  return false;
}

int evaluateHere(const char* decodedLiteral) {
  if (!loadAgentLibrary(CVLOG_EPC) || !lookUp(gEvaluateFnp, "Evaluate")) return -1;
  // A non-zero answer from the library means the condition holds and maps to 0, and zero maps to
  // 1; -1 is left for a load or lookup failure.
  return gEvaluateFnp(decodedLiteral) ? 0 : 1;
}

struct OsInfo {
  // -1 means the library or entry point is unavailable, 0 that the library reported failure, 1
  // that text was obtained; the default-constructed value is the unavailable case.
  int result = -1;
  std::string text;
};

OsInfo osInfoHere(int kind) {
  if (!gEpcProxyHandle) {
    if (!loadAgentLibrary(CVLOG_GENERAL)) return {};
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:%s - Load EPC agent library success", "epcGetOsInfo", kEpcAgentLibrary);
  }
  if (!lookUp(gGetOsInfoFnp, "GetOsInfo")) return {};
  char* text = nullptr;
  // The text is released with free on both paths, so the library must allocate it with malloc; a
  // null text on success becomes an empty string.
  if (!gGetOsInfoFnp(kind, &text)) {
    free(text);
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "Failed to get EID");
    return {0, {}};
  }
  OsInfo info{1, text ? text : ""};
  free(text);
  CVLOG(CVLOG_INFO, CVLOG_GENERAL, "Get EID(%s)", info.text.c_str());
  return info;
}

}  // namespace

std::optional<std::string> epcAgentHome() {
  std::optional<UserDir> home = openHomeDir();
  if (!home) return std::nullopt;
  return std::move(home->path);
}

std::optional<std::string> epcAgentDirectory() {
  std::optional<std::string> home = epcAgentHome();
  if (!home) return std::nullopt;
  return *home + "/" + kAgentSubdir;
}

UniqueFd openEpcAgentDirectory(bool create) {
  const std::optional<UserDir> home = openHomeDir();
  if (!home) return {};
  return openOwnedSubdir(*home, kAgentSubdir, create, kAgentDirMode);
}

void epcUnloadAgentLibrary() {
  if (gEpcProxyHandle) dlclose(gEpcProxyHandle);
  gEpcProxyHandle = nullptr;
  gEvaluateFnp = nullptr;
  gGetOsInfoFnp = nullptr;
}

int epcProfileCheckNew(const char* decodedLiteral) {
  CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:%s", __func__, __func__);
  const SudoInvoker sudo = sudoInvoker();
  if (sudo.state == SudoState::Invalid) {
    reportNoInvokingUser();
    return -1;
  }
  if (sudo.state == SudoState::NotSudo) return evaluateHere(decodedLiteral);

  // The literal is copied into a std::string before the lambda captures it by reference, and a
  // null literal becomes empty.
  const std::string literal = decodedLiteral ? decodedLiteral : "";
  const auto answer = runAsUser(sudo.user, [&] {
    const int r = evaluateHere(literal.c_str());
    return std::string(1, r == 0 ? kHolds : r == 1 ? kDoesNotHold : kUnavailable);
  });
  // A missing answer compares unequal to both characters and so yields -1, the same as
  // kUnavailable.
  if (answer == std::string(1, kHolds)) return 0;
  if (answer == std::string(1, kDoesNotHold)) return 1;
  return -1;
}

int epcProfileCheck(const char* decodedLiteral) {
  const std::optional<std::string> dir = epcAgentDirectory();
  const std::string path = (dir ? *dir : std::string()) + "/" + kEpcAgentProgram;
  CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:EPC check profile (%s).", __func__, decodedLiteral ? decodedLiteral : "");
  struct stat st;
  // The agent program must exist under the agent directory before anything is forked; with no
  // directory the check fails at once.
  if (!dir || stat(path.c_str(), &st) != 0) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "EPC Agent not exist.");
    return -1;
  }
  const SudoInvoker sudo = sudoInvoker();
  if (sudo.state == SudoState::Invalid) {
    reportNoInvokingUser();
    return -1;
  }

  const pid_t pid = forkForUser(sudo);
  if (pid < 0) return -1;
  if (pid == 0) {
    closeDescriptorsOnExec();
    // The arguments are the program name, "-t", "-l" and the literal; a null literal is passed as
    // empty.
    execl(path.c_str(), kEpcAgentProgram, "-t", "-l", decodedLiteral ? decodedLiteral : "", static_cast<char*>(nullptr));
    CVLOG(CVLOG_ERROR, CVLOG_EPC, "execl (%s) failed.", path.c_str());
    // _exit skips the parent's atexit handlers and stdio flushing; the status 127 later falls to
    // the default case and yields -1.
    _exit(127);
  }

  int status = 0;
  {
    // The agent may take its time: another thread may take the core's turn meanwhile.
    CoreTurnPause pause;
    for (;;) {
      const pid_t r = waitpid(pid, &status, 0);
      if (r == pid) break;
      const int err = errno;
      CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:waitpid return (%d) errno (%d).", __func__, r, err);
      // Only an interrupted wait is retried; any other waitpid error returns -1 at once.
      if (r < 0 && err == EINTR) continue;
      return -1;
    }
  }
  // An agent ended by a signal is reported to the user and counts as -1.
  if (WIFSIGNALED(status)) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "EPC: execl epc agent failed.");
    return -1;
  }
  if (!WIFEXITED(status)) return -1;
  // The agent's exit status 1 maps to 0 and its status 2 maps to 1, the reverse of its own
  // numbering; every other status is -1.
  switch (WEXITSTATUS(status)) {
    case kAgentHolds:
      return 0;
    case kAgentDoesNotHold:
      return 1;
    default:
      return -1;
  }
}

int epcGetOsInfo(int kind, char* out, int outSize) {
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:%s", __func__, __func__);
  const SudoInvoker sudo = sudoInvoker();
  OsInfo info;
  if (sudo.state == SudoState::Invalid) {
    reportNoInvokingUser();
  } else if (sudo.state == SudoState::NotSudo) {
    info = osInfoHere(kind);
  } else if (auto answer = runAsUser(sudo.user, [kind] {
               const OsInfo here = osInfoHere(kind);
               // The child's answer is one status character followed by the text. For example,
               // result 1 with text "abc" is sent as "0abc" and decoded below as result 1 with
               // text "abc".
               return std::string(1, here.result == 1 ? kHolds : here.result == 0 ? kDoesNotHold : kUnavailable) +
                      here.text;
             });
             answer && !answer->empty()) {
    // A missing or empty answer leaves info.result at -1, and the text is taken only on success.
    info.result = (*answer)[0] == kHolds ? 1 : (*answer)[0] == kDoesNotHold ? 0 : -1;
    if (info.result == 1) info.text = answer->substr(1);
  }
  if (info.result == 1 && out && outSize > 0)
    snprintf(out, static_cast<size_t>(outSize), "%.*s", static_cast<int>(info.text.size()), info.text.data());
  return info.result;
}
