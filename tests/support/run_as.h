// Runs a piece of a test in a child process that has dropped root for an ordinary user, to see what
// the code does when the user, not root, runs it.
#pragma once

#include <sys/types.h>

#include <functional>

// An unprivileged user and group that own nothing on the machine.
inline constexpr uid_t kOtherUid = 4242;
inline constexpr gid_t kOtherGid = 4242;

// Forks, drops to `uid`/`gid` (no supplementary groups), runs `body` and returns its result as the
// child's exit status (0-255), or -1 when the child could not drop root or did not exit normally.
// The child's standard output is flushed before it ends, so a captured stdout sees it.
int runAsUser(uid_t uid, gid_t gid, const std::function<int()>& body);
