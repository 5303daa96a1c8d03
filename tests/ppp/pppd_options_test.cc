/*
 * Checks that applyPppdOptions copies LCP timing options from pppd option text into a PppConfig,
 * leaves malformed or commented-out ones alone, and returns how many options it applied.
 */
#include "core/ppp/pppd_options.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The six LCP timing settings side by side, so one defaulted == compares them all.
struct Timing {
  std::chrono::milliseconds echoInterval, restart;
  int echoFailure, maxConfigure, maxTerminate, maxFailure;
  bool operator==(const Timing&) const = default;
};

Timing timingOf(const ppp::PppConfig& c) {
  return {c.echoInterval, c.restartTimer, c.echoFailure, c.maxConfigure, c.maxTerminate, c.maxFailure};
}

TEST(PppdOptions, LcpTimingIsTakenAsPppdReadsItsFiles) {
  const Timing defaults = timingOf(ppp::PppConfig{});
  // Pinning the defaults lets a case that expects `defaults` mean that nothing moved.
  ASSERT_EQ(defaults, (Timing{30s, 3s, 4, 10, 2, 5}));
  struct Case {
    const char* name;
    const char* text;
    Timing want;
    // Counts options taken, not values that differ: the first case sets both echo fields to their
    // defaults and still expects 2, and an option given twice counts twice.
    int changed;
  };
  const Case kCases[] = {
      {"Debian's file",
       "# /etc/ppp/options\nasyncmap 0\nauth\ncrtscts\nlock\nhide-password\nmodem\nproxyarp\n"
       "lcp-echo-interval 30\nlcp-echo-failure 4\nnoipx\n",
       defaults, 2},
      {"every timing option", "lcp-echo-interval 5 lcp-echo-failure 2\nlcp-restart 1\tlcp-max-configure 3\n"
       "lcp-max-terminate 1 lcp-max-failure 7", Timing{5s, 1s, 2, 3, 1, 7}, 6},
      {"echoes off", "lcp-echo-interval 0\nlcp-echo-failure 0", Timing{0s, 3s, 0, 10, 2, 5}, 2},
      {"the last word counts", "lcp-echo-interval 10\nlcp-echo-interval 20", Timing{20s, 3s, 4, 10, 2, 5}, 2},
      {"quoted value", "lcp-echo-interval \"7\"\r\nlcp-echo-failure '3'", Timing{7s, 3s, 3, 10, 2, 5}, 2},
      {"comments hide options", "#lcp-echo-interval 1\nmtu 1400 # lcp-echo-failure 1\n", defaults, 0},
      {"bad values keep the setting",
       "lcp-echo-interval -1 lcp-echo-failure x lcp-restart 0 lcp-max-configure 99999999999 lcp-max-failure 5s",
       defaults, 0},
      {"name without a value at the end", "lcp-echo-failure", defaults, 0},
      {"empty", "", defaults, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh default config per case, so one case cannot leak into the next.
    ppp::PppConfig config;
    EXPECT_EQ(ppp::applyPppdOptions(c.text, config), c.changed);
    EXPECT_EQ(timingOf(config), c.want);
  }
}

}  // namespace
