/*
 * Forks and drops supplementary groups, then gid, then uid: the gid can only change while still
 * root. It then runs body and passes its status back.
 */
#include "tests/support/run_as.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int runAsUser(uid_t uid, gid_t gid, const std::function<int()>& body) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(255);
    const int result = body();
    fflush(stdout);
    // Only the low 8 bits survive; 255 also means "could not drop", so a body returning 255 or -1
    // reads as -1.
    _exit(result & 0xff);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}
