/*
 * Opens directories and files that must belong to a given user, stepping below a directory only
 * through descriptors. openHomeDir picks the acting user's home, openOwnedSubdir walks down from a
 * duplicate of that directory's descriptor one component at a time, and openOwnedFile opens or
 * creates a regular file in the directory reached. After each open, ownedBy checks the type and
 * owner, and giveTo hands over whatever was just created.
 */
#include "core/base/user_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/base/invoking_user.h"

namespace {

// Files made by root for the user must end up the user's, or the user could not use them later.
bool giveTo(int fd, FileOwner owner, mode_t mode) {
  // Ownership changes only when running with effective uid 0 and the owner differs from the
  // effective ids; any other process keeps the file as its own and only fixes the mode.
  if (geteuid() == 0 && (owner.uid != geteuid() || owner.gid != getegid()) && fchown(fd, owner.uid, owner.gid) != 0)
    return false;
  // The umask may have taken bits the caller asked for.
  return fchmod(fd, mode) == 0;
}

// Only the uid is compared, not the gid. A wrong type gives ENOTDIR for a directory and EPERM for
// a file.
bool ownedBy(int fd, FileOwner owner, bool directory) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    errno = directory ? ENOTDIR : EPERM;
    return false;
  }
  // A second link count is refused for files only, since directories always carry extra links.
  if (st.st_uid != owner.uid || (!directory && st.st_nlink != 1)) {
    errno = EPERM;
    return false;
  }
  return true;
}

}  // namespace

std::optional<UserDir> openOwnedDirAt(const char* path, FileOwner owner) {
  if (!path || !*path) return std::nullopt;
  UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || !ownedBy(fd.get(), owner, true)) return std::nullopt;
  return UserDir{std::move(fd), path, owner};
}

std::optional<UserDir> openHomeDir() {
  const char* home = getenv("HOME");
  if (!home || !*home) return std::nullopt;
  const std::optional<InvokingUser> user = actingUser();
  if (!user) return std::nullopt;
  const FileOwner owner{user->uid, user->gid};
  if (std::optional<UserDir> dir = openOwnedDirAt(home, owner)) return dir;
  // The password-database home is tried only when it differs from HOME, so the same path is not
  // checked twice.
  if (!user->home.empty() && user->home != home) return openOwnedDirAt(user->home.c_str(), owner);
  return std::nullopt;
}

UniqueFd openOwnedSubdir(const UserDir& dir, std::string_view relative, bool create, mode_t mode) {
  // Works on a duplicate so dir.fd stays open and unmoved; if the duplicate fails, the loop is
  // skipped and the invalid descriptor is returned.
  UniqueFd current(fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0));
  while (current && !relative.empty()) {
    const size_t slash = relative.find('/');
    const std::string part(relative.substr(0, slash));
    // For "a/b", part is "a" and "b" remains; the next pass finds no slash and empties relative. A
    // trailing slash ends the walk cleanly; "a//b" or a leading slash yields an empty part.
    relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
    if (part.empty() || part == "." || part == "..") {
      errno = EINVAL;
      return {};
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(openat(current.get(), part.c_str(), flags));
    if (!next && errno == ENOENT && create) {
      // EEXIST means the directory appeared between the open and the mkdir; the reopen and ownedBy
      // then decide.
      if (mkdirat(current.get(), part.c_str(), mode) != 0 && errno != EEXIST) return {};
      next.reset(openat(current.get(), part.c_str(), flags));
      if (next && !giveTo(next.get(), dir.owner, mode)) return {};
    }
    if (!next || !ownedBy(next.get(), dir.owner, true)) return {};
    current = std::move(next);
  }
  return current;
}

UniqueFd openOwnedFile(int dirFd, const char* name, int flags, FileOwner owner, mode_t mode, bool* created) {
  if (created) *created = false;
  // Only the access mode and O_APPEND reach openat; O_TRUNC waits until the ownership check, so a
  // file that is not the owner's is never truncated.
  const int access = flags & (O_ACCMODE | O_APPEND);
  if (flags & O_CREAT) {
    UniqueFd fd(openat(dirFd, name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) {
      if (!giveTo(fd.get(), owner, mode)) {
        const int err = errno;
        // errno is kept across unlinkat so the caller sees why giveTo failed.
        unlinkat(dirFd, name, 0);
        errno = err;
        return {};
      }
      if (created) *created = true;
      return fd;
    }
    // An existing name falls through to opening it, unless the caller itself asked for O_EXCL.
    if (errno != EEXIST || (flags & O_EXCL)) return {};
  }
  // O_NONBLOCK: a FIFO in the file's place must not hold the client up; the type check refuses it.
  UniqueFd fd(openat(dirFd, name, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || !ownedBy(fd.get(), owner, false)) return {};
  const int fl = fcntl(fd.get(), F_GETFL);
  // Blocking is restored once the file is known to be regular.
  if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return {};
  if ((flags & O_TRUNC) && ftruncate(fd.get(), 0) != 0) return {};
  return fd;
}
