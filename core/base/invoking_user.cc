/*
 * Finds the user a root process acts for and gives forked children that user's identity and a
 * clean environment. sudoInvoker reads SUDO_UID/SUDO_GID or PKEXEC_UID when the effective user is
 * root, and actingUser falls back to the real user. forkForUser and enterChild then call
 * becomeUser (groups, then gid, then uid) and cleanEnvironment in that order. enterChild also
 * marks descriptors close-on-exec. runAsUser ties these together: it forks through forkForUser,
 * keeps only a pipe's write end in the child, reads the child's result in the parent and judges it
 * by waitForChild's status.
 */
#include "core/base/invoking_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/core_dumps.h"
#include "core/base/core_turn.h"
#include "core/base/fd_io.h"
#include "core/base/unique_fd.h"

namespace {

// PATH given to the child when this process has no PATH or an empty one.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// Upper bound for a parsed uid or gid; a larger value makes the invoker Invalid instead of being
// truncated by the cast.
constexpr unsigned long kMaxId = 0x7fffffffUL;
// What a program started for the user needs to reach the user's desktop session.
constexpr const char* kDesktopVariables[] = {"LANG",           "LC_ALL",           "DISPLAY",
                                             "WAYLAND_DISPLAY", "XAUTHORITY",       "XDG_RUNTIME_DIR",
                                             "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"};

// Parses the whole variable as an unsigned decimal. For example "1000" gives 1000, while "1000x",
// "-1", " 7" and an overflowing value give nullopt, as do unset and empty.
std::optional<unsigned long> envNumber(const char* name) {
  const char* text = getenv(name);
  if (!text || !*text) return std::nullopt;
  const std::string_view view(text);
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return value;
}

// Name, home and primary group of `uid` from the password database; false when it has no entry.
bool lookUpUser(uid_t uid, InvokingUser& user, gid_t* primaryGroup) {
  passwd entry{};
  passwd* found = nullptr;
  // A fixed 16384-byte buffer: an entry that does not fit makes getpwuid_r fail, and that is
  // treated like no entry.
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  user.name = found->pw_name;
  user.home = found->pw_dir;
  if (primaryGroup) *primaryGroup = found->pw_gid;
  return true;
}

// A clean environment for `user`: PATH (this process's, or a plain default), HOME, USER, LOGNAME
// and the variables of `keep` that are set now.
void cleanEnvironment(const InvokingUser& user, std::span<const char* const> keep) {
  // The values are copied into strings before clearenv, because getenv's pointers point into the
  // environment that is about to be cleared.
  std::vector<std::pair<std::string, std::string>> kept;
  const char* path = getenv("PATH");
  kept.emplace_back("PATH", path && *path ? path : kDefaultPath);
  for (const char* name : keep)
    if (const char* value = getenv(name)) kept.emplace_back(name, value);
  clearenv();
  for (const auto& [name, value] : kept) setenv(name.c_str(), value.c_str(), 1);
  // HOME, USER and LOGNAME are set last, so they override any variable of the same name that
  // `keep` carried over.
  if (!user.home.empty()) setenv("HOME", user.home.c_str(), 1);
  if (!user.name.empty()) {
    setenv("USER", user.name.c_str(), 1);
    setenv("LOGNAME", user.name.c_str(), 1);
  }
}

}  // namespace

SudoInvoker sudoInvoker() {
  SudoInvoker result;
  // Only root can be acting for someone else; any other effective user gives NotSudo.
  if (geteuid() != 0) return result;
  // sudo names the user it ran for; pkexec does the same with its own variable (and no group).
  const bool viaSudo = getenv("SUDO_UID") != nullptr;
  if (!viaSudo && !getenv("PKEXEC_UID")) return result;
  const std::optional<unsigned long> uid = envNumber(viaSudo ? "SUDO_UID" : "PKEXEC_UID");
  // A malformed id gives Invalid rather than NotSudo, so callers do not quietly fall back to
  // acting as root.
  if (!uid || *uid > kMaxId) {
    result.state = SudoState::Invalid;
    return result;
  }
  // Root that ran sudo as root is just root acting for itself.
  if (*uid == 0) return result;
  result.state = SudoState::User;
  result.user.uid = static_cast<uid_t>(*uid);
  // Only sudo supplies a gid; with pkexec the gid always comes from the password database.
  const bool gidGiven = viaSudo && getenv("SUDO_GID");
  unsigned long gid = 0;
  if (gidGiven) {
    const std::optional<unsigned long> value = envNumber("SUDO_GID");
    if (!value || *value > kMaxId) {
      result.state = SudoState::Invalid;
      return result;
    }
    gid = *value;
  }
  gid_t primary = 0;
  // The lookup always runs so that name and home get filled. With SUDO_GID given, a missing entry
  // is tolerated and name and home stay empty; without it there is no gid to use, so the invoker
  // is Invalid.
  const bool known = lookUpUser(result.user.uid, result.user, &primary);
  if (!gidGiven) {
    if (!known) {
      result.state = SudoState::Invalid;
      return result;
    }
    gid = primary;
  }
  result.user.gid = static_cast<gid_t>(gid);
  return result;
}

std::optional<InvokingUser> actingUser() {
  SudoInvoker sudo = sudoInvoker();
  if (sudo.state == SudoState::Invalid) return std::nullopt;
  if (sudo.state == SudoState::User) return std::move(sudo.user);
  InvokingUser self;
  self.uid = getuid();
  self.gid = getgid();
  (void)lookUpUser(self.uid, self, nullptr);
  return self;
}

bool becomeUser(const InvokingUser& user) {
  // With a name, initgroups loads the supplementary groups from the group database; without one,
  // the list is cut to the single gid.
  if (!user.name.empty()) {
    if (initgroups(user.name.c_str(), user.gid) != 0) return false;
  } else if (setgroups(1, &user.gid) != 0) {
    return false;
  }
  // Groups and gid are set before the uid, because after the uid leaves root these calls would be
  // refused.
  if (setresgid(user.gid, user.gid, user.gid) != 0) return false;
  if (setresuid(user.uid, user.uid, user.uid) != 0) return false;
  // A process that could still become root again has not really left root's identity.
  if (user.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return false;
  // The ids are read back, so success means all four real and effective ids match the target.
  return getuid() == user.uid && geteuid() == user.uid && getgid() == user.gid && getegid() == user.gid;
}

void resetEnvironmentFor(const InvokingUser& user, std::initializer_list<const char*> keep) {
  cleanEnvironment(user, std::span<const char* const>(keep.begin(), keep.size()));
}

std::optional<int> waitForChild(pid_t pid) {
  // The child works on its own meanwhile: another thread may take the core's turn.
  CoreTurnPause pause;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return status;
    // Only EINTR is retried; any other failure, or a different pid, gives nullopt.
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

namespace {

// Applies `act` to every open descriptor from `first` on, for kernels without close_range.
template <class Act>
void forEachDescriptorFrom(int first, Act act) {
  // The descriptor limit is capped at 65536, and 65536 is also used when the limit is unknown.
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = first; fd < limit; ++fd) act(fd);
}

}  // namespace

void closeDescriptorsOnExec() {
  // One close_range call marks the whole range; if it fails, each descriptor is marked one by one.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  forEachDescriptorFrom(3, [](int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  });
}

void closeDescriptorsExcept(int keep) {
  // For keep of 3 or more, the range below keep (none when keep is 3) and the range above it are
  // closed separately. For example, keep 5 closes 3..4, then 6 onward. Any close_range failure
  // falls back to the loop.
  if (keep < 3) {
    if (close_range(3, ~0U, 0) == 0) return;
  } else if ((keep == 3 || close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0) &&
             close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) {
    return;
  }
  // Closing numbers that are not open just fails, so the loop needs no check.
  forEachDescriptorFrom(3, [keep](int fd) {
    if (fd != keep) close(fd);
  });
}

pid_t forkForUser(const SudoInvoker& sudo, std::initializer_list<const char*> keep) {
  // Whatever stdio still holds would otherwise be written a second time by the child.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  // Returned unchanged to the parent, on a failed fork (-1), and in a child with no user to
  // become; that child keeps this process's identity and environment.
  if (pid != 0 || sudo.state != SudoState::User) return pid;
  // Status 126 lets the parent tell a refused identity change apart from what the child later
  // does.
  if (!becomeUser(sudo.user)) _exit(126);
  resetEnvironmentFor(sudo.user, keep);
  return 0;
}

namespace {

bool enterChild(std::span<const char* const> keep) {
  const std::optional<InvokingUser> user = actingUser();
  if (!user) return false;
  // The identity changes only when root acts for another user; otherwise the child keeps its ids
  // but still gets the clean environment.
  if (geteuid() == 0 && user->uid != 0 && !becomeUser(*user)) return false;
  cleanEnvironment(*user, keep);
  closeDescriptorsOnExec();
  restoreCoreDumpLimit();
  return true;
}

}  // namespace

bool enterUserChild(std::initializer_list<const char*> keep) {
  // LANG is always kept, ahead of the caller's names.
  std::vector<const char*> names = {"LANG"};
  names.insert(names.end(), keep.begin(), keep.end());
  return enterChild(names);
}

bool mayStartProgramsForUser() { return geteuid() != 0 || sudoInvoker().state == SudoState::User; }

bool enterUserDesktopChild() {
  if (!enterChild(kDesktopVariables)) return false;
  // When XDG_RUNTIME_DIR was not kept, /run/user/<uid> is used, for uid 1000 that is
  // /run/user/1000. It is used only if it is a real directory (lstat, so not a link) owned by the
  // uid this child now has.
  if (!getenv("XDG_RUNTIME_DIR")) {
    const std::string runtime = "/run/user/" + std::to_string(getuid());
    struct stat st;
    if (lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid())
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  return true;
}

std::optional<std::string> runAsUser(const InvokingUser& user, const std::function<std::string()>& work,
                                     size_t limit) {
  int ends[2];
  // O_CLOEXEC keeps both pipe ends out of any program that `work` starts.
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // The state is forced to User, so the child always attempts becomeUser and ends with 126 if that
  // fails.
  const pid_t pid = forkForUser({SudoState::User, user});
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // After the read end is dropped, closeDescriptorsExcept leaves only the standard streams and
    // the write end.
    readEnd.reset();
    closeDescriptorsExcept(writeEnd.get());
    const std::string result = work();
    fflush(stdout);
    // _exit skips this process's exit handlers; status 0 means the whole result went through the
    // pipe, 125 that the write failed.
    _exit(writeFully(writeEnd.get(), result.data(), result.size()) == 0 ? 0 : 125);
  }
  // The parent's copy of the write end must be closed, or read would never see end of file after
  // the child exits.
  writeEnd.reset();
  std::string result;
  char chunk[4096];
  bool tooLong = false;
  for (;;) {
    const ssize_t n = read(readEnd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // For example, with limit 65536 and 65000 bytes held, a 4096-byte chunk sets tooLong, and
    // every later chunk is read and dropped.
    if (result.size() + static_cast<size_t>(n) > limit) {
      tooLong = true;
      continue;  // keep reading so the child is never blocked on a full pipe
    }
    result.append(chunk, static_cast<size_t>(n));
  }
  const std::optional<int> status = waitForChild(pid);
  // Output is returned only when the child exited with 0 and fit the limit; 126, 125, a signal or
  // an oversize result all give nullopt.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || tooLong) return std::nullopt;
  return result;
}
