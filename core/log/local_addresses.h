// The host's own interface addresses, kept while a tunnel runs to detect a client address that
// collides with one of them.
#pragma once

// The addresses of the interfaces that are up, each followed by ";" (for example
// "127.0.0.1;::1;"), in the order the system lists them; malloc'd, the caller frees it. Null when
// the interfaces cannot be read or none that is up has an address.
char* getAllEthAddress();
