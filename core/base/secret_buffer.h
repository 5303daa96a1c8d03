// The one type that holds passwords, tokens, cookies and the user's secret answers.
//
// Move-only, no formatter; the whole capacity is wiped with OPENSSL_cleanse whenever the contents
// are cleared, replaced by a larger allocation or destroyed, so no copy of a secret outlives it.
// The contents are always followed by a NUL byte, so c_str() can be handed to C interfaces.
#pragma once

#include <cstddef>
#include <string_view>

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string_view text) { assign(text); }
  SecretBuffer(const void* data, size_t length) { assign(data, length); }
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { release(); }

  void assign(const void* data, size_t length);
  void assign(std::string_view text) { assign(text.data(), text.size()); }
  void append(const void* data, size_t length);
  void append(std::string_view text) { append(text.data(), text.size()); }
  void push_back(char c) { append(&c, 1); }
  // Grows with zero bytes or cuts; what is cut off is wiped.
  void resize(size_t length);
  void reserve(size_t capacity);
  // Wipes the whole capacity; the size becomes 0 and the memory is kept.
  void clear();

  [[nodiscard]] char* data() { return data_ ? data_ : empty_; }
  [[nodiscard]] const char* data() const { return data_ ? data_ : empty_; }
  [[nodiscard]] const char* c_str() const { return data(); }
  [[nodiscard]] unsigned char* bytes() { return reinterpret_cast<unsigned char*>(data()); }
  [[nodiscard]] const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data()); }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] size_t capacity() const { return capacity_; }
  [[nodiscard]] std::string_view view() const { return {data(), size_}; }

 private:
  void release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // bytes usable for contents; the allocation holds one more for the NUL
  static inline char empty_[1] = {0};
};

// Overwrites `length` bytes with zeros (a no-op for null).
void secureWipe(void* data, size_t length);
// Wipes a NUL-terminated heap string up to its terminator and frees it (null is fine).
void secureFreeString(char* text);
// Wipes `length` bytes of a heap buffer and frees it (null is fine).
void secureFree(void* data, size_t length);
