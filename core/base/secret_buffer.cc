/*
 * Implements SecretBuffer's storage, a calloc'd block of capacity_ + 1 bytes that is wiped with
 * OPENSSL_cleanse before every free, and the free-standing wipe-and-free helpers. Growth goes
 * through reserve, which copies into a fresh block and then wipes and frees the old one through
 * release.
 */
#include "core/base/secret_buffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

void secureWipe(void* data, size_t length) {
  if (data && length) OPENSSL_cleanse(data, length);
}

void secureFreeString(char* text) {
  if (!text) return;
  secureWipe(text, strlen(text));
  free(text);
}

void secureFree(void* data, size_t length) {
  secureWipe(data, length);
  free(data);
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBuffer::release() {
  // The wipe covers capacity_ + 1 bytes, terminator included, not just the contents.
  if (data_) secureFree(data_, capacity_ + 1);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void SecretBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_ && data_) return;
  // calloc: the bytes past the contents are zero, so c_str() is always terminated.
  char* fresh = static_cast<char*>(calloc(capacity + 1, 1));
  if (!fresh) throw std::bad_alloc();
  if (size_) memcpy(fresh, data_, size_);
  size_t keep = size_;
  release();
  data_ = fresh;
  size_ = keep;
  capacity_ = capacity;
}

void SecretBuffer::assign(const void* data, size_t length) {
  clear();
  append(data, length);
}

void SecretBuffer::append(const void* data, size_t length) {
  if (length == 0) return;
  // Growth at least doubles. For example, capacity 8 holding 8 bytes grows to 16 when 1 is
  // appended, and an empty buffer given 5 bytes reserves exactly 5.
  if (size_ + length > capacity_) reserve(std::max(size_ + length, capacity_ * 2));
  memmove(data_ + size_, data, length);
  size_ += length;
  data_[size_] = 0;
}

void SecretBuffer::resize(size_t length) {
  if (length > size_) {
    reserve(length);
    // The zeroing reaches length inclusive, writing the terminator at the new end.
    memset(data_ + size_, 0, length - size_ + 1);
  } else if (data_) {
    secureWipe(data_ + length, size_ - length);
  }
  size_ = length;
}

void SecretBuffer::clear() {
  if (data_) secureWipe(data_, capacity_ + 1);
  size_ = 0;
}
