// Helpers for tests that change the network or the tool set of the test's private namespaces
// (tests/isolate.sh): veth pairs as stand-ins for interfaces, and directories whose entries a test
// may hide or replace. Nothing here may run outside those namespaces; isolated() tells.
#pragma once

#include <string>
#include <vector>

// True when this process runs in a mount and network namespace of its own, as isolate.sh makes.
bool isolated();

struct ShellResult {
  int exitCode = -1;  // -1 when the shell did not exit normally
  std::string out;
};
// Runs `cmd` through /bin/sh and collects its standard output.
ShellResult shell(const std::string& cmd);

// The lines of `ip <args>` (for example "route show" or "-6 route show"), trailing blanks removed.
std::vector<std::string> ipLines(const std::string& args);
// True when one of those lines starts with `prefix`.
bool hasLineStarting(const std::vector<std::string>& lines, const std::string& prefix);

// A veth pair (the kernel has no dummy module), both ends up; deleted with the object.
class VethPair {
 public:
  VethPair(std::string name, std::string peer);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// Covers a directory with a tmpfs holding a symbolic link to each of its entries except the
// hidden ones, so a test can make a tool disappear or put a stand-in in its place. The original
// stays reachable through a bind mount under /tmp. Undone with the object.
class ShadowDir {
 public:
  ShadowDir(const std::string& dir, const std::vector<std::string>& hidden);
  ~ShadowDir();
  ShadowDir(const ShadowDir&) = delete;
  ShadowDir& operator=(const ShadowDir&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  // Puts an executable file `name` (mode 0755) with `content` into the shadow.
  bool addExecutable(const std::string& name, const std::string& content);
  // Puts a symbolic link `name` to `target` into the shadow (replacing the entry of that name).
  bool addLink(const std::string& name, const std::string& target);

 private:
  std::string dir_;
  std::string stash_;
  bool stashMounted_ = false;
  bool shadowMounted_ = false;
  bool ok_ = false;
};

// Mounts a read-only empty tmpfs on `dir` while the object lives, so even root cannot create files
// there.
class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(std::string dir);
  ~ReadOnlyDir();
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Mounts an overlay on `dir` while the object lives: everything in it stays visible, and every
// change (a program's "rm -f" included) lands in a private layer that goes with the object.
class OverlayDir {
 public:
  explicit OverlayDir(std::string dir);
  ~OverlayDir();
  OverlayDir(const OverlayDir&) = delete;
  OverlayDir& operator=(const OverlayDir&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string dir_;
  std::string layers_;
  bool layersMounted_ = false;
  bool ok_ = false;
};
