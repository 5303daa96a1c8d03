// Pid files: "%d\n" with a process id, the one format every pid file of the system holds.
#pragma once

#include <sys/types.h>

enum class PidFileWrite {
  Written,
  OpenFailed,      // the file could not be created or opened (errno tells why)
  TruncateFailed,  // the old contents could not be dropped
  WriteFailed,     // the pid text could not be written whole
};

// Replaces the contents of the open file `fd` with the pid text: truncates it, then writes from
// offset 0, whatever the descriptor's position.
[[nodiscard]] PidFileWrite replacePidFileContents(int fd, pid_t pid);

// Creates `path` (mode 0666 before the umask) or empties an existing one, and writes the pid text.
// A symbolic link at `path` is not followed (the pid files live in directories other users may
// write to), and the descriptor is never inherited by a child.
[[nodiscard]] PidFileWrite writePidFile(const char* path, pid_t pid);
