// Signal handling of the client process. The one signal handler only turns each signal into a
// pending flag; the relay loop runs the matching handle* function between its waits, so all the
// work of a signal happens in the relay loop's thread, in order.
#pragma once

#include <atomic>
#include <cstddef>

class SessionToken;

inline constexpr const char* kClientIpFile = "/etc/ppp/sslvpn.clientip";

// Pending signals: set by sig_handler (and gGotSigint by the address-conflict check); each is
// cleared by its handle* function in the relay loop, and all of them by the driver at an attempt's
// start (clearPendingSignals). Nothing else writes them.
extern std::atomic<bool> gGotSigusr1;
extern std::atomic<bool> gGotSigchld;
extern std::atomic<bool> gGotSigint;
extern std::atomic<bool> gGotSigterm;
extern std::atomic<bool> gGotSigalrm;
static_assert(std::atomic<bool>::is_always_lock_free);

void clearPendingSignals();

// Unblocks the client's signals and installs sig_handler for SIGUSR1, SIGCHLD, SIGTERM, SIGINT and
// SIGALRM, without SA_RESTART so that a signal ends the relay loop's select at once.
[[nodiscard]] bool installSignalHandlers();

// The one handler. Async-signal-safe: it only sets flags, reads the interval timer and raises
// SIGALRM after SIGUSR1.
void sig_handler(int signal);

// The relay loop's work for each flag.
void handleSigterm();
void handleSigint();
void handleSigchld();
void handleSigusr1();
void handleSigalrm(const SessionToken& token);

// The link is up with the address in gSettings.clientIp (handleSigusr1's work once the address is
// read, and the built-in PPP engine's at link-up): the connection summary and the post-connection
// scripts, then the address-conflict check. On a conflict gGotSigint is set, so the next flag
// dispatch ends the link, and the answer is false; otherwise the link counts as up (state 1).
bool acceptLinkUp();

// The built-in PPP engine's link has ended, as handleSigchld treats pppd's exit: the link's
// addresses and counters are forgotten (state 3), and `pppdStatus`, the exit status pppd would have
// ended with, is applied as pppd's would be (-1: none, as for a pppd that did not exit normally).
void handleLinkEnd(int pppdStatus);

// Reads the client address that the link-up run wrote into gSettings.clientIp (unchanged when the
// file cannot be opened).
void readClientIpFromFile();

// True when `address` (not empty) is one whole entry of `list`, a text of entries each followed by
// ";" (as getAllEthAddress makes it). An entry that merely starts or ends like `address` is no match.
[[nodiscard]] bool addressListContains(const char* list, const char* address);

// A SIGALRM is the recurring EPC timer's expiry only when the timer is running and has just reloaded
// its full period: `remainingSeconds` of the current period are above 0 and at most one second has
// passed of `periodSeconds`.
[[nodiscard]] bool isEpcTimerExpiry(long periodSeconds, long remainingSeconds);
