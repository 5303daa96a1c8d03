/*
 * Drives one endpoint check: asks the appliance for its agent version, installs or updates the
 * local agent, fetches the allow and deny profile lists, judges them, and maps the appliance's
 * verdict to an EpcCheckResult. EpcCheck resets the shared gEpcLastMsg and gEPCNewAgentSupport,
 * and checkWithAgent picks the agent generation that judges. DoEpcCheck then judges the lists and
 * reports to the appliance. The profiles fetched for each run must be released with
 * epcFreeProfiles afterwards. When armed, a real-time timer repeats the check through
 * runRecurringEpcCheck.
 */
#include "core/epc/epc_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <string>

#include "core/base/ossl_ptr.h"
#include "core/base/unique_fd.h"
#include "core/client/settings.h"
#include "core/epc/epc_agent.h"
#include "core/epc/epc_evaluation.h"
#include "core/epc/epc_install.h"
#include "core/epc/epc_policy.h"
#include "core/epc/epc_report.h"
#include "core/epc/quarantine_page.h"
#include "core/log/cvlog.h"
#include "core/session/tls_channel.h"

namespace {

bool secondGenerationInstalled() {
  UniqueFd dir = openEpcAgentDirectory(false);
  struct stat st;
  // The library agent counts as installed when the version file is present, checked without
  // following a symbolic link.
  return dir && fstatat(dir.get(), kEpcVersionFile, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Steps of the check after the appliance named the agent it serves.
int checkWithAgent(SSL_CTX* ctx, const char* host, const SessionToken& token, int timeoutSeconds,
                   const char* serverVersion, int secondGeneration) {
  gEPCNewAgentSupport = secondGeneration;
  CVLOG(CVLOG_INFO, CVLOG_EPC, "EPC Agent version on server:%s, %s", serverVersion,
        secondGeneration ? "New format" : "Old format");
  char localVersion[kEpcVersionSize] = {};
  // An installed library agent is preferred even against an appliance serving the first-generation
  // program, and then no install or version comparison happens.
  if (!secondGeneration && secondGenerationInstalled()) {
    // The library judges the first generation's conditions as well.
    gEPCNewAgentSupport = 1;
    CVLOG(CVLOG_INFO, CVLOG_EPC, "Connect to old firmware, but client support new EPC agent");
  } else if (getEpcInstallVersion(localVersion, sizeof localVersion, secondGeneration) != 0) {
    CVLOG(CVLOG_INFO, CVLOG_EPC, "EPC agent not found, need installed.");
    if (installEpcAgent(ctx, host, token, secondGeneration, timeoutSeconds) != 0)
      return EPC_CHECK_INSTALL_FAILED;
  } else {
    CVLOG(CVLOG_INFO, CVLOG_EPC, "EPC version server(%s), local(%s)", serverVersion, localVersion);
    const int newer = epcCompareVersion(serverVersion, localVersion);
    CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:EPC: version compare result:%d", "EpcCheck", newer);
    // Only a comparison result of 1 reinstalls; an equal or other local version is kept.
    if (newer == 1 && installEpcAgent(ctx, host, token, secondGeneration, timeoutSeconds) != 0)
      return EPC_CHECK_INSTALL_FAILED;
  }

  cvlogUser(CVLOG_DEBUG, CVLOG_GENERAL, "Started EPC checking...");
  if (getEpcProfiles(ctx, host, token, timeoutSeconds) != 0) {
    CVLOG(CVLOG_ERROR, CVLOG_EPC, "Failed Get EPC profiles");
    // When the policy cannot be fetched, the check passes rather than blocks.
    return EPC_CHECK_PASS;
  }
  return DoEpcCheck(ctx, host, token, timeoutSeconds);
}

// Judges one list; false when it could not be judged.
bool judgeList(const char* list, int mode, MallocPtr<char>& failures, const char* failedFormatName,
               const char* errorText) {
  // A null or empty list has nothing to judge and counts as judged.
  if (!list || !*list) return true;
  const int result = epcCheckProfiles(list, mode, &failures);
  if (result == EPC_LIST_FAILED)
    CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:EPC check failed profiles (%s): %s", "DoEpcCheck", failedFormatName,
          failures ? failures.get() : "null");
  // A list that failed still counts as judged; its failures stay in `failures` for the verdict
  // request.
  if (result != EPC_LIST_NOT_EVALUABLE) return true;
  CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:EPC: %s", "DoEpcCheck", errorText);
  return false;
}

}  // namespace

int DoEpcCheck(SSL_CTX* ctx, const char* host, const SessionToken& token, int timeoutSeconds) {
  MallocPtr<char> allowFailures;
  MallocPtr<char> denyFailures;
  // The allow list is judged first with mode 0 and the deny list with mode 1; if the allow list
  // cannot be judged, the deny list is not tried.
  if (!judgeList(gEpcAllowProfiles, 0, allowFailures, "allow", "Encounter error durring check allow profiles") ||
      !judgeList(gEpcDenyProfiles, 1, denyFailures, "deny", "Encounter error durring check deny profiles"))
    return EPC_CHECK_NOT_EVALUABLE;

  // The appliance decides from the two failure lists; a verdict not listed here passes the check.
  switch (getEpcCheckResult(ctx, host, token, allowFailures.get(), denyFailures.get(), timeoutSeconds)) {
    case EPC_VERDICT_PASS:
      CVLOG(CVLOG_INFO, CVLOG_EPC, "EPC: %s", "End Point Security check successful");
      return EPC_CHECK_PASS;
    case EPC_VERDICT_BLOCK:
      cvlogUser(CVLOG_WARN, CVLOG_GENERAL, "EPC: %s", "End Point Security check failed, see log for more detail");
      logEpcFailedDetail(allowFailures.get(), denyFailures.get(), CVLOG_INFO);
      (void)showEpcQuarantineMsg(host);
      return EPC_CHECK_BLOCKED;
    case EPC_VERDICT_QUARANTINE:
      return EPC_CHECK_QUARANTINE;
    default:
      return EPC_CHECK_PASS;
  }
}

int EpcCheck(SSL_CTX* ctx, const char* host, const SessionToken& token, int timeoutSeconds) {
  gEpcLastMsg[0] = '\0';
  gEPCNewAgentSupport = 0;
  char serverVersion[kEpcVersionSize] = {};
  int secondGeneration = 0;
  int result = EPC_CHECK_PASS;
  if (getEpcVersion(ctx, host, token, serverVersion, &secondGeneration, sizeof serverVersion,
                    timeoutSeconds) != 0 ||
      strcmp(serverVersion, "0") == 0) {
    CVLOG(CVLOG_INFO, CVLOG_EPC, "Server don't support EPC check. Just pass EPC check");
  } else {
    result = checkWithAgent(ctx, host, token, timeoutSeconds, serverVersion, secondGeneration);
  }
  // This runs on every path, so the profile lists held from this attempt are always released.
  epcFreeProfiles();
  return result;
}

void armEpcRecurringTimer() {
  if (!gEpcRecurringMode || gEpcRecurringPeriod <= 0) return;
  itimerval timer{};
  // The period is in minutes: a period of 5 gives it_value 300 seconds, and copying it into
  // it_interval makes the timer fire every 300 seconds.
  timer.it_value.tv_sec = static_cast<time_t>(gEpcRecurringPeriod) * 60;
  timer.it_interval = timer.it_value;
  if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) {
    cvperror("setitimer");
    return;
  }
  CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:EPC: recurring check every %d minutes", __func__, gEpcRecurringPeriod);
}

int runRecurringEpcCheck(const SessionToken& token) {
  SslCtxPtr ctx(sslInit(gCipher));
  // Without a TLS context nothing can be asked, so the recurring check ends as not evaluable.
  if (!ctx) return EPC_CHECK_NOT_EVALUABLE;
  const std::string host = gSettings.serverAddress;
  // The login's policy was released with that check: judge the host against the current one. When
  // it cannot be fetched the appliance's verdict alone decides.
  if (getEpcProfiles(ctx.get(), host.c_str(), token, gSessionTimeout) != 0)
    CVLOG(CVLOG_ERROR, CVLOG_EPC, "Failed Get EPC profiles");
  const int status = DoEpcCheck(ctx.get(), host.c_str(), token, gSessionTimeout);
  epcFreeProfiles();
  return status;
}
