/*
 * Tells whether the test runs in private namespaces, and changes networks and directories only
 * when it does. isolated() needs a non-empty CV_ISOLATED and both a mount and a network namespace
 * that differ from pid 1's. shell(), ipLines() and hasLineStarting() run commands and inspect
 * their output. Each fixture class first checks isolated(), records every step it completes in a
 * flag, and its destructor undoes only those steps in reverse, so a constructor that stopped
 * halfway is still cleaned up.
 */
#include "tests/support/netns.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "tests/support/run_binary.h"

namespace {

// Device and inode of the /proc link identify a namespace. When this process's own link cannot be
// read, the answer is "same", which counts as not isolated.
bool sameNamespace(const char* kind) {
  struct stat self;
  struct stat init;
  const std::string selfPath = std::string("/proc/self/ns/") + kind;
  const std::string initPath = std::string("/proc/1/ns/") + kind;
  if (stat(selfPath.c_str(), &self) != 0) return true;
  // Without a view of pid 1 there is nothing to compare; isolate.sh's marker has to do.
  if (stat(initPath.c_str(), &init) != 0) return false;
  return self.st_dev == init.st_dev && self.st_ino == init.st_ino;
}

}  // namespace

// For example, CV_ISOLATED set to "1" in a process that still shares pid 1's mount namespace gives
// false.
bool isolated() {
  const char* marker = getenv("CV_ISOLATED");
  return marker && *marker && !sameNamespace("mnt") && !sameNamespace("net");
}

ShellResult shell(const std::string& cmd) {
  RunResult r = runBinary("/bin/sh", {"-c", cmd});
  // Only the exit code and standard output of the run are passed on.
  return {r.exitCode, r.out};
}

std::vector<std::string> ipLines(const std::string& args) {
  std::vector<std::string> lines;
  std::istringstream in(shell("/sbin/ip " + args).out);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool hasLineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

VethPair::VethPair(std::string name, std::string peer) : name_(std::move(name)) {
  if (!isolated()) return;
  // The steps are joined with &&, so the exit code is zero only when the pair exists and both ends
  // are up.
  ok_ = shell("/sbin/ip link add " + name_ + " type veth peer name " + peer + " && /sbin/ip link set " + name_ +
              " up && /sbin/ip link set " + peer + " up")
            .exitCode == 0;
}

VethPair::~VethPair() {
  // Deleting one end of a veth pair also removes its peer.
  if (ok_) (void)shell("/sbin/ip link del " + name_);
}

ShadowDir::ShadowDir(const std::string& dir, const std::vector<std::string>& hidden) {
  if (!isolated()) return;
  char resolved[PATH_MAX];
  // The tmpfs and the links are placed on the resolved directory, even when `dir` is reached
  // through a link.
  if (!realpath(dir.c_str(), resolved)) return;
  dir_ = resolved;
  char stashTemplate[] = "/tmp/cvshadow.XXXXXX";
  if (!mkdtemp(stashTemplate)) return;
  stash_ = stashTemplate;
  // The bind mount to the stash has to come before the tmpfs. In the other order the stash would
  // show the empty tmpfs instead of the original entries.
  if (mount(dir_.c_str(), stash_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
  stashMounted_ = true;
  if (mount("cvshadow", dir_.c_str(), "tmpfs", 0, "mode=0755") != 0) return;
  shadowMounted_ = true;

  DIR* d = opendir(stash_.c_str());
  if (!d) return;
  bool linked = true;
  // One failed symlink makes ok_ false, but the loop still links the remaining entries.
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool hide = false;
    for (const auto& h : hidden) hide = hide || h == name;
    if (!hide) linked = linked && symlink((stash_ + "/" + name).c_str(), (dir_ + "/" + name).c_str()) == 0;
  }
  closedir(d);
  ok_ = linked;
}

ShadowDir::~ShadowDir() {
  // Undone in reverse order: the tmpfs, then the stash's bind mount, then the now empty stash
  // directory.
  if (shadowMounted_) (void)umount2(dir_.c_str(), MNT_DETACH);
  if (stashMounted_) (void)umount2(stash_.c_str(), MNT_DETACH);
  if (!stash_.empty()) (void)rmdir(stash_.c_str());
}

bool ShadowDir::addExecutable(const std::string& name, const std::string& content) {
  if (!ok_) return false;
  const std::string path = dir_ + "/" + name;
  (void)unlink(path.c_str());
  {
    // The block closes the stream before chmod; `!out` catches a failed open or a failed write.
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) return false;
  }
  // The stream creates the file with the default mode, so chmod sets 0755 explicitly.
  return chmod(path.c_str(), 0755) == 0;
}

ReadOnlyDir::ReadOnlyDir(std::string dir) : dir_(std::move(dir)) {
  if (!isolated()) return;
  ok_ = mount("cvreadonly", dir_.c_str(), "tmpfs", MS_RDONLY, "mode=0755") == 0;
}

ReadOnlyDir::~ReadOnlyDir() {
  if (ok_) (void)umount2(dir_.c_str(), MNT_DETACH);
}

bool ShadowDir::addLink(const std::string& name, const std::string& target) {
  if (!ok_) return false;
  const std::string path = dir_ + "/" + name;
  (void)unlink(path.c_str());
  // The unlink just before removes the stash link of that name, which would otherwise make symlink
  // fail.
  return symlink(target.c_str(), path.c_str()) == 0;
}

OverlayDir::OverlayDir(std::string dir) : dir_(std::move(dir)) {
  if (!isolated()) return;
  char layersTemplate[] = "/tmp/cvoverlay.XXXXXX";
  if (!mkdtemp(layersTemplate)) return;
  layers_ = layersTemplate;
  // The upper layer must not itself live on an overlay.
  if (mount("cvoverlay", layers_.c_str(), "tmpfs", 0, "mode=0700") != 0) return;
  layersMounted_ = true;
  // Both the upper and the work directory are made on the same tmpfs.
  if (mkdir((layers_ + "/upper").c_str(), 0755) != 0 || mkdir((layers_ + "/work").c_str(), 0755) != 0) return;
  // For example, dir_ "/usr/bin" with layers "/tmp/cvoverlay.abc123" gives
  // "lowerdir=/usr/bin,upperdir=/tmp/cvoverlay.abc123/upper,workdir=/tmp/cvoverlay.abc123/work",
  // so the overlay covers the directory it reads from.
  const std::string options = "lowerdir=" + dir_ + ",upperdir=" + layers_ + "/upper,workdir=" + layers_ + "/work";
  ok_ = mount("cvoverlay", dir_.c_str(), "overlay", 0, options.c_str()) == 0;
}

OverlayDir::~OverlayDir() {
  // The overlay goes first; every change made through it is lost with the tmpfs of the layers.
  if (ok_) (void)umount2(dir_.c_str(), MNT_DETACH);
  if (layersMounted_) (void)umount2(layers_.c_str(), MNT_DETACH);
  if (!layers_.empty()) (void)rmdir(layers_.c_str());
}
