#include "core/base/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>

namespace {

// Written once, by keepSecretsOutOfCoreDumps at start-up; read by forked children before exec.
std::atomic<bool> gLimitSaved{false};
std::atomic<rlim_t> gSavedSoftLimit{0};

}  // namespace

bool keepSecretsOutOfCoreDumps() {
  bool ok = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  struct rlimit limit;
  if (getrlimit(RLIMIT_CORE, &limit) != 0) return false;
  if (!gLimitSaved.exchange(true)) gSavedSoftLimit.store(limit.rlim_cur);
  // Only the soft limit: the hard one stays, so the children can be given the old value back.
  limit.rlim_cur = 0;
  return setrlimit(RLIMIT_CORE, &limit) == 0 && ok;
}

void restoreCoreDumpLimit() {
  if (!gLimitSaved.load()) return;
  struct rlimit limit;
  if (getrlimit(RLIMIT_CORE, &limit) != 0) return;
  limit.rlim_cur = gSavedSoftLimit.load();
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_CORE, &limit);
}
