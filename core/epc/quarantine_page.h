// Showing a blocked user the appliance's quarantine page in a web browser.
//
// The page address goes to the browser as one argument, never through a shell. No browser ever runs
// as root: run through sudo, it runs as the invoking user; as root on its own account the client
// prints the address instead.
#pragma once

#include <string>

// Opens the quarantine page of `host` when the appliance asked for it (gEpcShowCustomMsg). The wait
// status of the last start attempt (0 when a browser was started), 0 when nothing was done.
int showEpcQuarantineMsg(const char* host);

namespace epc {

// "https://<host>/cgi-bin/epcquarantine?action=show", at most 255 characters.
[[nodiscard]] std::string quarantinePageAddress(const char* host);

}  // namespace epc
