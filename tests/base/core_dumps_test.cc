#include "core/base/core_dumps.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a child, so the test program itself keeps its own settings: the process becomes not dumpable
// with a core limit of 0, and a child about to exec gets the old limit back.
TEST(CoreDumps, SecretsStayOutAndChildrenGetTheLimitBack) {
  struct rlimit start;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &start), 0);
  start.rlim_cur = start.rlim_max == RLIM_INFINITY ? 1 << 20 : start.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &start), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!keepSecretsOutOfCoreDumps()) _exit(1);
    struct rlimit now;
    if (prctl(PR_GET_DUMPABLE) != 0) _exit(2);
    if (getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0 || now.rlim_max != start.rlim_max) _exit(3);
    restoreCoreDumpLimit();
    if (getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != start.rlim_cur) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
