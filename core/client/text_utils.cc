#include "core/client/text_utils.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Appends to a fixed buffer, silently cutting at capacity - 1 so the text always stays terminated.
class BoundedWriter {
 public:
  BoundedWriter(char* buf, size_t capacity) : buf_(buf), room_(capacity - 1) {}
  void append(std::string_view s) {
    size_t n = s.size() < room_ - used_ ? s.size() : room_ - used_;
    memcpy(buf_ + used_, s.data(), n);
    used_ += n;
    buf_[used_] = '\0';
  }
  [[nodiscard]] bool full() const { return used_ == room_; }

 private:
  char* buf_;
  size_t room_;
  size_t used_ = 0;
};

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of one Base64 character; anything outside the alphabet still occupies its position as 0.
unsigned base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

}  // namespace

MallocPtr<char> replaceString(const char* source, const char* pattern, const char* replacement, int size) {
  // Not even the terminator would fit in fewer than one byte.
  if (!source || !pattern || !replacement || size < 1) return nullptr;
  MallocPtr<char> out(static_cast<char*>(calloc(static_cast<size_t>(size), 1)));
  if (!out) return nullptr;
  BoundedWriter writer(out.get(), static_cast<size_t>(size));
  std::string_view rest(source);
  const std::string_view pat(pattern);
  // An empty pattern would match everywhere without advancing; treat it as matching nowhere.
  if (!pat.empty()) {
    for (size_t at = rest.find(pat); at != std::string_view::npos && !writer.full(); at = rest.find(pat)) {
      writer.append(rest.substr(0, at));
      writer.append(replacement);
      rest.remove_prefix(at + pat.size());
    }
  }
  writer.append(rest);
  return out;
}

MallocPtr<char> EncodeBase64String(const char* text) {
  if (!text) return nullptr;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const size_t len = strlen(text);
  MallocPtr<char> out(static_cast<char*>(malloc((len + 2) / 3 * 4 + 1)));
  if (!out) return nullptr;
  char* o = out.get();
  for (size_t i = 0; i < len; i += 3) {
    const size_t n = len - i < 3 ? len - i : 3;
    const unsigned group = (in[i] << 16) | (n > 1 ? in[i + 1] << 8 : 0) | (n > 2 ? in[i + 2] : 0);
    *o++ = kBase64Alphabet[(group >> 18) & 63];
    *o++ = kBase64Alphabet[(group >> 12) & 63];
    *o++ = n > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    *o++ = n > 2 ? kBase64Alphabet[group & 63] : '=';
  }
  *o = '\0';
  return out;
}

void DecodeBase64String(const char* text, MallocPtr<char>* out, int* outLength) {
  // The encoded part ends at the first filler or line end; a following line is never decoded.
  const size_t encoded = text ? strcspn(text, "=\r\n") : 0;
  const size_t decoded = encoded == 0 ? 0 : (encoded - 1) / 4 * 3 + (encoded - 1) % 4;
  if (outLength) *outLength = static_cast<int>(decoded);
  if (!out) return;
  out->reset(static_cast<char*>(malloc(decoded + 1)));
  if (!*out) return;
  auto* o = reinterpret_cast<unsigned char*>(out->get());
  // Byte k of a group of four characters needs characters k and k + 1 of that group, so the
  // decoded length never reaches past the encoded part.
  for (size_t k = 0; k < decoded; ++k) {
    const size_t g = k / 3 * 4, j = k % 3;
    const unsigned hi = base64Value(text[g + j]), lo = base64Value(text[g + j + 1]);
    o[k] = static_cast<unsigned char>(((hi << (2 + 2 * j)) | (lo >> (4 - 2 * j))) & 0xff);
  }
  o[decoded] = '\0';
}

int isWhitespaceChar(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' ? 1 : 0; }

int isWhitespaceString(const char* text) {
  if (!text) return 0;
  for (; *text; ++text)
    if (!isWhitespaceChar(*text)) return 0;
  return 1;
}

int isNullOrWhitespaceString(const char* text) { return !text || isWhitespaceString(text) ? 1 : 0; }

MallocPtr<char> cvstrndup(const char* text, size_t length) {
  if (!text) return nullptr;
  const size_t n = strnlen(text, length);
  MallocPtr<char> out(static_cast<char*>(malloc(n + 1)));
  if (!out) return nullptr;
  memcpy(out.get(), text, n);
  out.get()[n] = '\0';
  return out;
}
