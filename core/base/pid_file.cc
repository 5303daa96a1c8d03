/*
 * Writes a process id as "%d\n" into a pid file, either by path (writePidFile opens, delegates to
 * replacePidFileContents, closes) or into a descriptor the caller already holds.
 */
#include "core/base/pid_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/base/fd_io.h"
#include "core/base/unique_fd.h"

PidFileWrite replacePidFileContents(int fd, pid_t pid) {
  // The file is truncated before writing, so a shorter pid leaves no digits of a longer old one
  // behind.
  if (ftruncate(fd, 0) != 0) return PidFileWrite::TruncateFailed;
  char text[24];
  const int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(pid));
  // The offset is reset because the caller's descriptor may not be at 0. The 24-byte buffer holds
  // any int with its newline.
  if (lseek(fd, 0, SEEK_SET) != 0 || writeFully(fd, text, static_cast<size_t>(length)) != 0)
    return PidFileWrite::WriteFailed;
  return PidFileWrite::Written;
}

PidFileWrite writePidFile(const char* path, pid_t pid) {
  UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return PidFileWrite::OpenFailed;
  const PidFileWrite written = replacePidFileContents(fd.get(), pid);
  // A failed close can be a failed write that the file system reported late.
  if (close(fd.release()) != 0 && written == PidFileWrite::Written) return PidFileWrite::WriteFailed;
  return written;
}
