// Mounts for client tests that must put stand-ins at the client's fixed paths (/usr/sbin/pppd,
// /run). They act only inside the private namespaces of isolate.sh, so the machine's own files are
// never covered; outside them ok() is false and the test skips.
#pragma once

#include <sys/mount.h>

#include <string>
#include <utility>

#include "tests/support/netns.h"

class TestMount {
 public:
  // Bind-mounts `source` over `target`.
  static TestMount bind(const std::string& source, std::string target) {
    TestMount m(std::move(target));
    m.ok_ = isolated() && mount(source.c_str(), m.target_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    return m;
  }
  // An empty, writable tmpfs on `target`.
  static TestMount tmpfs(std::string target) {
    TestMount m(std::move(target));
    m.ok_ = isolated() && mount("cvtest", m.target_.c_str(), "tmpfs", 0, "mode=0755") == 0;
    return m;
  }
  TestMount(TestMount&& other) noexcept : target_(std::move(other.target_)), ok_(std::exchange(other.ok_, false)) {}
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  TestMount& operator=(TestMount&&) = delete;
  ~TestMount() {
    if (ok_) umount2(target_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  explicit TestMount(std::string target) : target_(std::move(target)) {}
  std::string target_;
  bool ok_ = false;
};
