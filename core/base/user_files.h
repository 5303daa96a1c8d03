// Files that belong to the user the client acts for: the home directory and what lies below it.
//
// Run as root through sudo, the client must not follow what the user can plant under $HOME
// (symbolic links, hard links, FIFOs) into files of root or of other users. Every step below a
// directory is therefore taken relative to a descriptor, without following symbolic links; every
// directory and file used must belong to the user; whatever is created is given to the user with
// fchown and fchmod on its descriptor, never by path.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/unique_fd.h"

// Whose files these are.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// An open directory of the acting user.
struct UserDir {
  UniqueFd fd;
  std::string path;  // for messages and for callers that show it; never reopened by path
  FileOwner owner;
};

// The home directory of the user the client acts for (actingUser): $HOME when that is a directory
// of that user; otherwise that user's home in the password database when it is one of theirs (sudo
// and pkexec give root's HOME). Nullopt when HOME is unset, when there is nobody to act for, or when
// neither directory belongs to the user.
[[nodiscard]] std::optional<UserDir> openHomeDir();

// `path` opened as a directory (symbolic links in the path itself are followed) when it belongs to
// `owner`; nullopt otherwise.
[[nodiscard]] std::optional<UserDir> openOwnedDirAt(const char* path, FileOwner owner);

// The directory `relative` ("a" or "a/b") below `dir`, each component opened without following
// links and required to belong to dir's owner. With `create`, missing components are made with
// `mode` and given to the owner. Invalid (errno set) when a component is missing, is no directory,
// or belongs to someone else (EPERM).
[[nodiscard]] UniqueFd openOwnedSubdir(const UserDir& dir, std::string_view relative, bool create, mode_t mode = 0700);

// Opens the regular file `name` in the directory `dirFd` (whose files belong to `owner`) without
// following a link and without blocking on a FIFO. `flags` is O_RDONLY, O_WRONLY or O_RDWR with
// O_APPEND and O_TRUNC as wanted; with O_CREAT a missing file is created with `mode` and given to
// the owner (`*created` tells); O_CREAT with O_EXCL fails on an existing name. An existing file is used only when it belongs to the owner and has no
// other name (a hard link could be anybody's file); otherwise the result is invalid with errno EPERM.
[[nodiscard]] UniqueFd openOwnedFile(int dirFd, const char* name, int flags, FileOwner owner, mode_t mode = 0600,
                                     bool* created = nullptr);
