#include "core/client/connection_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/base/cancel.h"
#include "core/base/front_end.h"
#include "core/base/ossl_ptr.h"
#include "core/base/pid_file.h"
#include "core/base/printable.h"
#include "core/client/ppp_backend.h"
#include "core/client/pppd_child.h"
#include "core/client/relay_loop.h"
#include "core/client/settings.h"
#include "core/client/signals.h"
#include "core/client/startup.h"
#include "core/client/tun_relay.h"
#include "core/base/unique_fd.h"
#include "core/log/cvlog.h"
#include "core/base/secret_buffer.h"
#include "core/epc/epc_check.h"
#include "core/ppp/tun_device.h"
#include "core/session/cert_validation.h"
#include "core/session/login.h"
#include "core/session/remote_scripts.h"
#include "core/session/resolver.h"
#include "core/session/session_params.h"
#include "core/session/tls_channel.h"

namespace {

// The built-in engine's interfaces are named as pppd's are, so that what keys on PPP interfaces
// (firewall rules for ppp+, say) treats them alike.
constexpr const char* kTunInterfacePattern = "ppp%d";

constexpr const char* kDaemonNotice =
    "Switching to daemon mode.  You won't see any more output,\nbut Corvantis is still running.";

// A failure before anything of the attempt is held: no front end reconnects after it.
int giveUp(int result) {
  gShouldDisconnect.store(true);
  setCorvantisState(STATE_DISCONNECTED);
  return result;
}

// The link-up hook sends its SIGUSR1 to the pid in this file.
void writeRelayPidFile() {
  switch (writePidFile(kRelayPidFile, getpid())) {
    case PidFileWrite::Written:
      break;
    case PidFileWrite::OpenFailed:
      CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:cannot open %s: %s", "launchCorvantisClient", kRelayPidFile,
            strerror(errno));
      break;
    default:
      CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:short write to %s", "launchCorvantisClient", kRelayPidFile);
      break;
  }
}

void detachFromTerminal() {
  frontEnd().showMessage(std::string(kDaemonNotice) + "\n");
  // Whatever stdio still holds would otherwise go to the null device in the detached process.
  fflush(nullptr);
  if (daemon(0, 0) != 0) {
    cvperror("daemon");
    return;
  }
  g_main_pid.store(static_cast<int>(getpid()));
  // The parent that held the single-instance lock has just exited, and the lock with it.
  (void)retakePidLockFile();
}

// What one attempt holds; released after the logout, on every path.
struct Attempt {
  std::string destination;
  std::string user;
  std::string domain;
  std::optional<std::string> sessionId;
  SecretBuffer encryptedPassword;
  SslCtxPtr ctx;
  SessionToken token;
  SslConnPtr tunnel;
  UniqueFd master;
  UniqueFd slave;
};

// The tunnel with the built-in PPP engine on a tun device, in place of pppd on a pseudo-terminal.
int relayWithBuiltinPpp(Attempt& a) {
  int err = 0;
  std::optional<ppp::TunDevice> tun = ppp::TunDevice::open(kTunInterfacePattern, err);
  if (!tun) {
    cvlogUser(CVLOG_FATAL, CVLOG_GENERAL, "FATAL: Cannot create the tunnel interface: %s", strerror(err));
    gShouldDisconnect.store(true);
    return LAUNCH_PPPD_FAILED;
  }
  if (gDaemonMode) detachFromTerminal();
  if (!installSignalHandlers()) return LAUNCH_TUNNEL_ENDED;
  armEpcRecurringTimer();
  g_pppd_pid.store(-1);
  const RelayEnd end = tunRelayLoop(*tun, a.token, a.tunnel.get());
  // The interface goes with its descriptor, and with it whatever still routes through it.
  tun.reset();
  return end == RelayEnd::Refused || end == RelayEnd::NoRequest ? LAUNCH_FAILED : LAUNCH_TUNNEL_ENDED;
}

// Steps from the login to the end of the tunnel; the local result.
int connectAndRelay(Attempt& a, char* messageBuffer, size_t messageSize) {
  const int login = loginToSslvpn(a.ctx.get(), a.destination.data(), a.user.data(), a.encryptedPassword.data(),
                                  a.encryptedPassword.size(), a.domain.data(),
                                  a.sessionId ? a.sessionId->data() : nullptr, &a.token, gSessionTimeout);
  if (login != LOGIN_OK) {
    gShouldDisconnect.store(true);
    return login == LOGIN_RELAUNCH ? LAUNCH_RELAUNCH : LAUNCH_FAILED;
  }

  const int epc = EpcCheck(a.ctx.get(), a.destination.c_str(), a.token, gSessionTimeout);
  if (epc != EPC_CHECK_PASS) {
    if (epc == EPC_CHECK_NOT_EVALUABLE) CVLOG(CVLOG_ERROR, CVLOG_EPC, "EPC check failed!");
    gShouldDisconnect.store(true);
    return LAUNCH_EPC_REFUSED;
  }

  char noMessage[1] = "";
  char* message = messageBuffer && messageSize > 0 ? messageBuffer : noMessage;
  const int messageCapacity =
      messageBuffer && messageSize > 0 ? static_cast<int>(std::min<size_t>(messageSize, INT_MAX)) : 1;
  const int params =
      get_sslvpn_params(a.ctx.get(), a.destination.data(), a.token, gNoRoutes, gSessionTimeout, message, messageCapacity);
  (void)get_remote_scripts(a.ctx.get(), a.destination.data(), a.token, gSessionTimeout, gSettings.remoteScripts);
  if (params != SESSION_PARAMS_OK) {
    gShouldDisconnect.store(true);
    switch (params) {
      case SESSION_PARAMS_REFUSED:
        cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Connection failure: %s", printable(message).c_str());
        return LAUNCH_SESSION_REFUSED;
      case SESSION_PARAMS_NO_ROUTES:
        cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Connection failure: no routes found");
        return LAUNCH_NO_ROUTES;
      default:
        cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Connection failure");
        return LAUNCH_FAILED;
    }
  }

  a.tunnel.reset(get_ssl_conn(a.ctx.get(), a.destination.c_str()));
  if (!a.tunnel || ValidateServerCertificate(a.tunnel.get(), a.destination.data(), 0) != 1) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "ERROR: SSL connection to '%s' failed", a.destination.c_str());
    gShouldDisconnect.store(true);
    return LAUNCH_FAILED;
  }
  cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "SSL Connection is ready");
  cvlogUser(CVLOG_DEBUG, CVLOG_GENERAL, "Using SSL Encryption Cipher '%s'", SSL_get_cipher_name(a.tunnel.get()));

  if (currentPppBackend() == PppBackend::Builtin) return relayWithBuiltinPpp(a);

  int master = -1, slave = -1;
  if (!openPppPty(&master, &slave)) {
    gShouldDisconnect.store(true);
    return LAUNCH_FAILED;
  }
  a.master.reset(master);
  a.slave.reset(slave);

  if (gDaemonMode) detachFromTerminal();
  if (!installSignalHandlers()) return LAUNCH_TUNNEL_ENDED;
  // Armed only now: before the handler is in place the timer's SIGALRM would end the process, and
  // the detached process of daemon mode does not inherit a timer armed before it was forked.
  armEpcRecurringTimer();
  writeRelayPidFile();

  g_pppd_pid.store(-1);
  const pid_t pid = forkPppdChild(a.master.get(), a.slave.get());
  if (pid < 0) {
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "Fork error!");
    cvperror("fork");
    gShouldDisconnect.store(true);
    return LAUNCH_FAILED;
  }
  g_pppd_pid.store(pid);
  // The child's time to write its pid file; a signal ends the wait early, as it always has.
  (void)sleepFor(std::chrono::seconds(1), connectionCancel());
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Parent %lx sending SIGCONT to child %d", "launchCorvantisClient",
        static_cast<unsigned long>(pthread_self()), pid);
  kill(pid, SIGCONT);
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "Parent running mainLoop...");
  // The relay loop closes our copy of the slave.
  const RelayEnd end = mainLoop(a.master.get(), a.slave.release(), a.token, a.tunnel.get());
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "Parent returned from mainLoop");
  // A tunnel that never opened did not run: reporting it as 0 would claim it had.
  return end == RelayEnd::Refused || end == RelayEnd::NoRequest ? LAUNCH_FAILED : LAUNCH_TUNNEL_ENDED;
}

void logOut(Attempt& a) {
  // A session that was opened is ended even when the attempt was cancelled: the cancel request is
  // withdrawn, so only a further one cancels the logout. Without a session there is nothing to end
  // and the cancel request stands.
  if (!a.token.empty()) {
    connectionCancel().reset();
  } else if (connectionCancel().requested()) {
    CVLOG(CVLOG_INFO, CVLOG_GENERAL, "%s:cancelled before a session was opened; no logout", "launchCorvantisClient");
    return;
  }
  cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "SSL VPN logging out...");
  a.tunnel.reset();
  SslConnPtr conn(get_ssl_conn(a.ctx.get(), a.destination.c_str()));
  const bool sent =
      conn && ValidateServerCertificate(conn.get(), a.destination.data(), 1) == 1 &&
      send_logout_command(conn.get(), a.destination.data(), a.token, gSessionTimeout) == 1;
  if (!sent) cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Logout command failed");
}

}  // namespace

bool resolveSslvpn(const char* server) {
  bool found = false;
  std::optional<Destination> dest = splitDestination(server ? server : "");
  if (!dest) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "ERROR: Invalid IPv6 address: %s", server);
  } else if (dest->host.size() > kMaxDestinationHost) {
    // A cut name would be another machine's.
    CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:host name longer than %zu characters", __func__, kMaxDestinationHost);
  } else {
    const Resolution resolved = resolveDestination(*dest);
    if (resolved.status != 0) {
      CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "getaddrinfo: %s", gai_strerror(resolved.status));
      if (resolved.status == EAI_SYSTEM)
        CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "             %s", strerror(resolved.systemError));
    } else if (!resolved.addresses.empty()) {
      const SocketAddress& first = resolved.addresses.front();
      const std::string text = addressText(first);
      if (first.family() == AF_INET6)
        snprintf(gSettings.sslvpnIp6, sizeof gSettings.sslvpnIp6, "%s", text.c_str());
      else
        snprintf(gSettings.sslvpnIp, sizeof gSettings.sslvpnIp, "%s", text.c_str());
      found = !text.empty();
    }
  }
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:Returning %d", __func__, found ? 1 : 0);
  return found;
}

int launchCorvantisClient(const char* user, const char* encryptedPassword, size_t encryptedPasswordLength,
                          const char* domain, const char* server, const char* sessionId, char* messageBuffer,
                          size_t messageSize) {
  CVLOG(CVLOG_INFO, CVLOG_CONNECT, "User:   \"%s\"", user ? user : "");
  CVLOG(CVLOG_INFO, CVLOG_CONNECT, "Domain: \"%s\"", domain ? domain : "");
  CVLOG(CVLOG_INFO, CVLOG_CONNECT, "Server: \"%s\"", server ? server : "");
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:Session ID: %s", __func__, sessionId ? "not null" : "null");

  clearPendingSignals();
  // A disconnect asked for before this attempt (or left from the last one) does not end this one.
  connectionCancel().reset();
  catchSigpipe();

  if (choosePppBackend(gPppChoice) == PppBackend::Builtin) {
    if (!checkBuiltinPppPermissions()) return giveUp(LAUNCH_PPPD_FAILED);
  } else {
    if (!checkPppdPermissions()) {
      CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "pppd permissions are invalid");
      return giveUp(LAUNCH_PPPD_FAILED);
    }
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:%s", __func__, "pppd permissions verified successfully");
  }

  resetSessionFieldsForAttempt();
  gPppdExitStatus.store(-1);
  gShouldDisconnect.store(false);
  gServerCertAccepted = 1;
  gAcceptedServerCertPEM.reset();
  setCorvantisState(STATE_CONNECTING);

  if (!resolveSslvpn(server)) {
    char notice[192];
    snprintf(notice, sizeof notice, "Could not resolve SSL VPN: %s", server ? server : "");
    frontEnd().notifyAuthFailure(notice);
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "ERROR: Could not resolve SSL VPN: %s", server ? server : "");
    return giveUp(LAUNCH_FAILED);
  }
  snprintf(gSettings.serverAddress, sizeof gSettings.serverAddress, "%s", server);

  Attempt a;
  a.ctx.reset(sslInit(gCipher));
  if (!a.ctx) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Could not initialize SSL Context");
    return giveUp(LAUNCH_NO_SSL_CONTEXT);
  }
  gPDARequired = false;
  // The session calls take writable texts; they get copies of ours.
  a.destination = server;
  a.user = user ? user : "";
  a.domain = domain ? domain : "";
  if (sessionId) a.sessionId = sessionId;
  if (encryptedPassword) a.encryptedPassword.assign(encryptedPassword, encryptedPasswordLength);

  const int local = connectAndRelay(a, messageBuffer, messageSize);
  if (local == LAUNCH_RELAUNCH) {
    // The user has just changed the password: the attempt ends here, without a word more; the front
    // end starts over (the command line ends).
    gAcceptedServerCertPEM.reset();
    setCorvantisState(STATE_DISCONNECTED);
    return LAUNCH_RELAUNCH;
  }

  if (gPppdExitStatus.load() == -1 && g_pppd_pid.load() > 0) kill(g_pppd_pid.load(), SIGTERM);
  if (!sessionId && gServerCertAccepted) logOut(a);

  a.token.clear();
  a.tunnel.reset();
  a.ctx.reset();

  if (gShouldDisconnect.load() || gSettings.autoReconnect == 0) {
    setConnectionUpFlag(false);
    setCorvantisState(STATE_DISCONNECTED);
  } else {
    setCorvantisState(STATE_RECONNECTING);
  }

  cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "SSL VPN connection is terminated.");
  gAcceptedServerCertPEM.reset();
  a.master.reset();
  a.slave.reset();
  frontEnd().showMessage("Exiting Corvantis client\n");
  const int pppdStatus = gPppdExitStatus.load();
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:gPppdExitStatus = %d", __func__, pppdStatus);

  if (pppdStatus == 3) return LAUNCH_PPPD_NOT_SETUID;
  if (pppdStatus > 0) return LAUNCH_PPPD_FAILED;
  if (gEpcExitStatus.load() != 0) return LAUNCH_EPC_REFUSED;
  return local;
}
