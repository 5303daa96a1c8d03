// The runs of this program that pppd's hook scripts start as root: link-up ("-n", with pppd's six
// hook arguments) installs the session's DNS settings and routes and tells the client the link is
// up; link-down ("-c", from the cleanup script) restores DNS.
#pragma once

#include <sys/types.h>

#include <optional>

inline constexpr const char* kClientIpPath = "/etc/ppp/sslvpn.clientip";

// The client process a link-up belongs to.
struct LinkClient {
  pid_t pid;
  uid_t uid;  // its effective user, who wrote the hand-off file
};

// The pid file naming the client may be written by any user, so the pid in it is believed only
// when it is the parent of the pppd (/usr/sbin/pppd) found by walking up the process tree from
// `start`, the hook run's parent. nullopt when there is no such pppd or its parent is another
// process.
[[nodiscard]] std::optional<LinkClient> verifiedLinkClient(pid_t claimed, pid_t start);

// Writes the client's PPP address and a line end to /etc/ppp/sslvpn.clientip, mode 0644.
void write_sslvpn_clientip(const char* address);

// The "-n" run. argv is the whole command line: argv[1] is "-n", argv[2] to argv[7] pppd's hook
// arguments (interface, tty, speed, local address, remote address, ipparam). Does nothing with
// fewer than four hook arguments.
void ppp_interface_up(int argc, char** argv);

// The "-c" run: stops the monitor program and restores DNS.
void ppp_interface_down();
