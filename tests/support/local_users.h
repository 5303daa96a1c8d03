// Two local users for tests of what the client does as root on a user's behalf: the user who ran
// the client through sudo, and another user of the same host who tries to profit from it. Neither
// needs an entry in the password database; the tests run as root inside their own namespaces.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cvtest {

inline constexpr uid_t kUserUid = 1234;
inline constexpr gid_t kUserGid = 2345;
inline constexpr uid_t kAttackerUid = 4321;
inline constexpr gid_t kAttackerGid = 4321;
// A supplementary group of the user, which a child acting for the user must carry.
inline constexpr gid_t kUserExtraGid = 3456;
inline constexpr const char* kUserName = "alice";

// The environment of a client started with sudo by kUserUid.
inline std::vector<std::pair<std::string, std::string>> sudoEnvironment() {
  return {{"SUDO_UID", std::to_string(kUserUid)}, {"SUDO_GID", std::to_string(kUserGid)}, {"SUDO_USER", "alice"}};
}

inline bool giveTo(const std::string& path, uid_t uid, gid_t gid) { return lchown(path.c_str(), uid, gid) == 0; }

// Gives `path` and everything below it to the user.
bool giveTreeTo(const std::string& path, uid_t uid, gid_t gid);

// /etc/passwd and /etc/group with the host's entries plus the user ("alice", kUserUid, primary
// group kUserGid, also in kUserExtraGid, home `userHome`) and the other user ("mallory"), laid over
// the host's files in this test's private mount namespace. Undone with the object; ok() is false
// outside the namespaces of isolate.sh.
class LocalUserDatabase {
 public:
  explicit LocalUserDatabase(const std::string& userHome);
  ~LocalUserDatabase();
  LocalUserDatabase(const LocalUserDatabase&) = delete;
  LocalUserDatabase& operator=(const LocalUserDatabase&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool passwd_ = false, group_ = false, ok_ = false;
};

// Owner of `path` itself (links not followed); -1 when it does not exist.
inline long ownerOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Runs `work` in a child that has become `uid`/`gid` (no supplementary groups) and returns its exit
// status, or -1 when it did not exit normally.
inline int runAs(uid_t uid, gid_t gid, const std::function<int()>& work) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(126);
    _exit(work());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace cvtest
