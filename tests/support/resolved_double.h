// A host that resolves through systemd-resolved, inside the test's private namespaces
// (tests/isolate.sh): /etc/resolv.conf a symbolic link to a stub file in /run/systemd/resolve that
// names 127.0.0.53 only, and a stand-in /usr/bin/resolvectl that records each call and answers
// as the test says. The stand-in sits at the program's own path (an overlay on /usr/bin), so the
// hook runs that pppd starts find it whatever PATH their scripts set.
#pragma once

#include <string>

#include "tests/support/netns.h"

class ResolvedDouble {
 public:
  static constexpr const char* kStubPath = "/run/systemd/resolve/stub-resolv.conf";
  static constexpr const char* kStubText = "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch home.lan\n";

  ResolvedDouble();
  // Leaves a plain host behind: no link at /etc/resolv.conf, no stub, no stand-in.
  ~ResolvedDouble();
  ResolvedDouble(const ResolvedDouble&) = delete;
  ResolvedDouble& operator=(const ResolvedDouble&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

  // Makes /etc/resolv.conf the link to the stub again, the stub holding kStubText.
  bool useStub();
  // The calls so far, one line each, every argument in brackets: "[dns][ppp0][10.0.0.53]\n".
  [[nodiscard]] std::string calls() const;
  void clearCalls();
  // From now on calls with this first argument ("status" when resolved is not running) exit 1.
  void failOn(const std::string& subcommand);
  void failNothing();

 private:
  OverlayDir bin_;
  bool ok_ = false;
};
