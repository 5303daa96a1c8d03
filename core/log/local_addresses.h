// The host's own interface addresses, kept while a tunnel runs to detect a client address that
// collides with one of them.
#pragma once

#include <string>

// The host's addresses while a tunnel runs, as getAllEthAddress lists them (empty when none):
// taken by the relay loop when the tunnel opens and dropped when it ends; read by the
// address-conflict check at link-up, which runs in the relay loop's thread.
extern std::string gLocalAddresses;

// The addresses of the interfaces that are up, each followed by ";" (for example
// "127.0.0.1;::1;"), in the order the system lists them; malloc'd, the caller frees it. Null when
// the interfaces cannot be read or none that is up has an address.
char* getAllEthAddress();

// Takes the host's addresses into gLocalAddresses for the life of one tunnel.
class LocalAddressesScope {
 public:
  LocalAddressesScope();
  ~LocalAddressesScope() { gLocalAddresses.clear(); }
  LocalAddressesScope(const LocalAddressesScope&) = delete;
  LocalAddressesScope& operator=(const LocalAddressesScope&) = delete;
};
