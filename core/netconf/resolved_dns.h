// DNS through systemd-resolved. Where /etc/resolv.conf sends every query to resolved's local stub,
// a rewritten file would take the host's own per-link DNS away and be overwritten whenever resolved
// or a network manager refreshes it. There the link-up run gives the tunnel's servers and search
// domains to resolved for the PPP link instead, leaves /etc/resolv.conf alone, and the link-down
// run reverts that link. Other hosts, and connections made with --dns-resolv-conf, keep the file.
// Run as root by the hook runs and the DNS helper mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kResolvectlProgram = "/usr/bin/resolvectl";
// The link whose DNS resolved holds for the tunnel, written at link-up and deleted when reverted.
// It lives in /etc/ppp, which only root may write: it decides what link-down undoes.
inline constexpr const char* kResolvedLinkPath = "/etc/ppp/sslvpn.resolved";
inline constexpr const char* kResolvedStubAddress = "127.0.0.53";

// Whether a resolv.conf text names resolved's stub as its one and only server (the stub file
// resolved writes, its static variant, or a copy of either).
[[nodiscard]] bool namesOnlyResolvedStub(std::string_view resolvConf);

// Whether this host resolves through systemd-resolved: /etc/resolv.conf names only the stub and
// resolved answers resolvectl. The stub address alone is not enough: with resolved stopped nothing
// answers there, and the file method is what still gives the tunnel working DNS.
[[nodiscard]] bool resolvedHandlesDns();

// A network interface name of the plain kind pppd gives ("ppp0"): 1 to 15 letters, digits, ".",
// "-" and "_", not "." or "..". The kernel would take more; nothing here needs to.
[[nodiscard]] bool isInterfaceName(std::string_view name);

// The link-up's DNS step for the PPP interface `link`: through resolved where resolvedHandlesDns()
// and gSettings.dnsResolvConf is not set, else setup_dns(). Per DNS mode: onlyRemote gives the link
// the tunnel's servers, its suffixes as search domains and the routing domain "~." (every query
// not claimed by a more specific domain goes to the tunnel); preferRemote gives the servers and
// search domains and makes the link a default route beside the host's own; onlyLocal gives nothing.
// When resolved refuses a setting the link is reverted and the file method used.
void setupLinkDns(const char* link);

// The DNS helper mode: where the link-up used resolved, gives the recorded link gSettings' DNS
// settings afresh and returns true; false when no link is recorded (the file method is in use).
bool reapplyResolvedDns();

// Reverts the recorded link in resolved and forgets it. False when no link is recorded.
bool revertResolvedDns();

// The restore of link-down and the uninstaller: the recorded link reverted where the link-up used
// resolved (the file was never touched then), else cleanup_dns().
void cleanupLinkDns();

// The recorded link, when the record is a regular root-owned file that only root may write and
// holds an interface name.
[[nodiscard]] std::optional<std::string> recordedResolvedLink();
