// Whole writes on descriptors.
#pragma once

#include <cstddef>

// Writes all `length` bytes to `fd`, going on after short writes and interrupted calls. Returns 0,
// or the errno value of the failed write (EIO when the descriptor took no bytes).
[[nodiscard]] int writeFully(int fd, const void* data, size_t length);
