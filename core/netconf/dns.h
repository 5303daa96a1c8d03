// The resolver configuration while the tunnel is up: the appliance's DNS servers and search
// suffixes go into /etc/resolv.conf, combined with or instead of the host's own as the DNS mode
// says, and the host's file is put back at link-down. Run as root by the hook runs and the DNS
// helper mode of the command line.
#pragma once

inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";
inline constexpr const char* kResolvConfBackupPath = "/etc/ppp/resolv.conf.cvbak";

// Applies gSettings' DNS servers and suffixes; does nothing when there are none.
void setup_dns();
// Restores the host's configuration (it is cleanup_dns_servers_linux). Where the link-up may have
// used systemd-resolved, cleanupLinkDns (resolved_dns.h) decides between the two.
void cleanup_dns();

void setup_dns_servers_linux();
void setup_dns_suffix_linux();
void cleanup_dns_servers_linux();

// There is no cache to flush on this platform; they mark where a flush belongs.
void flush_dns_cache();
void flush_arp_cache();

// Fills the DNS fields of gSettings from DNS1, DNS2, DNSSUFFIX0..DNSSUFFIX31 and DNSMODE. Servers
// that are not addresses and suffixes that are not host names are left out.
void load_dns_settings_from_env();
