// Conversions between IPv4 netmasks, prefix lengths and route destinations.
#pragma once

// Prefix length 0-32 of a dotted netmask (leading one bits).
int ipv4_str2prefixlen(const char* mask);
// Writes the dotted netmask of a prefix length into out (at least 16 bytes); 0, or -1 when out is
// null or the length is outside 0-32.
int ipv4_prefixlen2str(int length, char* out);
// Splits a route destination ("default", "a.b.c.d/len" or an address) into an address (at least 19
// bytes) and a dotted netmask (at least 16 bytes); 1 on success, else 0.
int ipv4_prefixlenAddr2AddrNetmask(const char* destination, char* address, char* netmask);
