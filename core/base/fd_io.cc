/*
 * Loops write until every byte is out, retrying on EINTR and advancing past short writes.
 */
#include "core/base/fd_io.h"

#include <unistd.h>

#include <cerrno>

int writeFully(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes no bytes would otherwise loop forever, so it ends as EIO.
    if (n == 0) return EIO;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}
