// The pppd child: the pseudo-terminal pair that pppd uses as its serial line, and the child process
// that waits for the parent's go signal (SIGCONT) and then becomes /usr/sbin/pppd.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

inline constexpr const char* kPppdProgram = "/usr/sbin/pppd";
inline constexpr const char* kPppdPidFile = "/etc/ppp/corvantisppp.pid";
inline constexpr const char* kPppdPeerName = "sslvpn";  // the options file /etc/ppp/peers/sslvpn
inline constexpr int kHdlcLineDiscipline = 13;          // N_HDLC: one PPP frame per read in sync mode

// Opens the pseudo-terminal pair and configures the master (setup_tty, and the HDLC line discipline
// in sync mode). Both descriptors are close-on-exec, so that scripts and other children started
// later do not keep pppd's line open after the client has closed it.
[[nodiscard]] bool openPppPty(int* master, int* slave);

// Raw 8-bit line settings for the master; failures are reported and leave the line as it was.
void setup_tty(int fd);

// pppd's argument vector, from "pppd" to the last argument (the caller adds the terminating null).
[[nodiscard]] std::vector<std::string> pppdArguments(bool ipv6, int mtu, bool sync);

// Forks the child that becomes pppd. SIGCONT is blocked across the fork and stays blocked in the
// child until it waits for it, so a go signal sent at any moment after this returns is never lost.
// Returns the child's pid in the parent (whose signal mask is restored), or -1 with errno set when
// the fork failed. The child never returns.
pid_t forkPppdChild(int master, int slave);

// The child's whole life: stdin/stdout on the slave, the pid file, the wait for SIGCONT, then
// pppd. Ends with _exit (1 when the pid file cannot be written, the exec error number when pppd
// cannot be run), so the client's exit handling never runs in the child.
[[noreturn]] void execPpp(int master, int slave);

// The child's SIGCONT handler.
void sig_cont_handler(int signal);
