// What an administrator set for pppd's LCP timers and limits in its options files, so that the
// built-in engine keeps the same dead-peer detection and retry pace as the host's pppd would.
#pragma once

#include <string_view>

#include "core/ppp/config.h"

namespace ppp {

// Applies the LCP timing options in `text` (an options file in pppd's syntax: words separated by
// white space, "#" to the end of the line a comment, quoted words) to `config`: lcp-echo-interval,
// lcp-echo-failure, lcp-restart, lcp-max-configure, lcp-max-terminate and lcp-max-failure. Other
// options are pppd's business and left alone; a value that is not a whole number in the option's
// range leaves its setting as it was. Returns how many settings it changed.
int applyPppdOptions(std::string_view text, PppConfig& config);

}  // namespace ppp
