/*
 * Gives files to the test users and lays a user database over the host's for the duration of a
 * test. giveTreeTo changes the owner of a path and then of each entry below it, with lchown so
 * links are given away themselves and never followed. LocalUserDatabase copies the host's
 * /etc/passwd and /etc/group into a fresh directory under /tmp, appends the test entries and
 * bind-mounts the copies over the originals. Its destructor detaches the mounts it made and
 * deletes the copies.
 */
#include "tests/support/local_users.h"

#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace cvtest {

bool giveTreeTo(const std::string& path, uid_t uid, gid_t gid) {
  std::error_code ec;
  if (!giveTo(path, uid, gid)) return false;
  // Errors come back through ec instead of an exception, so a directory that cannot be read ends
  // the walk and the final return reports false.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!giveTo(it->path().string(), uid, gid)) return false;
  }
  return !ec;
}

LocalUserDatabase::LocalUserDatabase(const std::string& userHome) {
  // Outside isolate.sh's namespaces the mounts would cover the host's own files, so nothing is
  // made and ok() stays false.
  if (!isolated()) return;
  char templ[] = "/tmp/cvusers.XXXXXX";
  if (!mkdtemp(templ)) return;
  dir_ = templ;
  std::ofstream passwd(dir_ + "/passwd");
  // The host's entries come first and the test entries are appended after them, so users of the
  // host still resolve.
  passwd << readFile("/etc/passwd") << kUserName << ":x:" << kUserUid << ":" << kUserGid << ":Alice:" << userHome
         << ":/bin/sh\n"
         << "mallory:x:" << kAttackerUid << ":" << kAttackerGid << ":Mallory:/nonexistent:/bin/sh\n";
  passwd.close();
  std::ofstream group(dir_ + "/group");
  group << readFile("/etc/group") << "alice:x:" << kUserGid << ":\n"
        << "vpnusers:x:" << kUserExtraGid << ":" << kUserName << "\n"
        << "mallory:x:" << kAttackerGid << ":\n";
  group.close();
  // mkdtemp makes the directory 0700; this opens it to reading and searching by every user.
  chmod(dir_.c_str(), 0755);
  // Each mount is recorded on its own so the destructor undoes exactly those that succeeded; ok()
  // needs both.
  passwd_ = mount((dir_ + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
  group_ = mount((dir_ + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
  ok_ = passwd_ && group_;
}

LocalUserDatabase::~LocalUserDatabase() {
  // MNT_DETACH lets the unmount go through even while a process still has the file open.
  if (passwd_) umount2("/etc/passwd", MNT_DETACH);
  if (group_) umount2("/etc/group", MNT_DETACH);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace cvtest
