// A buffer of whole pages between two inaccessible ones: a read just before or just after it faults,
// with or without sanitizers, so a test shows that code reads nothing outside what it is given.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace cvtest {

class GuardedPages {
 public:
  explicit GuardedPages(size_t pages = 1)
      : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))), size_(pages * page_), mapped_(size_ + 2 * page_) {
    void* m = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(m);
    if (mprotect(base_, page_, PROT_NONE) != 0 || mprotect(base_ + page_ + size_, page_, PROT_NONE) != 0) {
      munmap(base_, mapped_);
      base_ = nullptr;
    }
  }
  ~GuardedPages() {
    if (base_) munmap(base_, mapped_);
  }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  [[nodiscard]] bool ok() const { return base_ != nullptr; }
  [[nodiscard]] uint8_t* first() const { return base_ + page_; }
  [[nodiscard]] uint8_t* end() const { return first() + size_; }
  [[nodiscard]] size_t size() const { return size_; }

 private:
  size_t page_;
  size_t size_;
  size_t mapped_;
  uint8_t* base_ = nullptr;
};

}  // namespace cvtest
