// The runs of this program that pppd's hook scripts start as root: link-up ("-n", with pppd's six
// hook arguments) installs the session's DNS settings and routes and tells the client the link is
// up; link-down ("-c", from the cleanup script) restores DNS.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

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

// Link-up and link-down for a link whose client runs in this very process (the built-in PPP engine
// on a tun device): the same DNS, monitor and route work as the "-n" and "-c" runs, from the
// session's settings (checked as the hand-off file's are, recheckSessionSettings), with nothing
// handed over through files or signals. link_up_in_process returns the commands that undo what
// does not vanish with the interface (the host routes that keep the appliance reachable), which
// the cleanup script would otherwise hold; link_down_in_process runs them and restores DNS.
// `interface` is the link's interface; gSettings.clientIp must hold the link's address.
[[nodiscard]] std::string link_up_in_process(const char* interface);
void link_down_in_process(const std::string& cleanup);
