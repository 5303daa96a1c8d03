// Simple models of the rules the client reads outside input by, written from the rules rather than
// from the code, for the fuzz targets to compare the code with.
#pragma once

#include <algorithm>
#include <optional>
#include <string>

namespace fuzzmodel {

inline constexpr size_t kMaxKey = 127;

inline std::string cut(const std::string& s, size_t n) { return s.substr(0, std::min(s.size(), n)); }

// A header of a raw answer text: the first occurrence of "name:" anywhere (the colon added unless
// the name ends with one; 127 characters at most); the value starts one character after the colon
// and ends before the next CR LF, and is never empty.
inline std::optional<std::string> header(const std::string& text, std::string name) {
  if (name.empty() || name.back() != ':') name += ':';
  if (name.size() > kMaxKey) return std::nullopt;
  const size_t at = text.find(name);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = at + name.size() + 1;
  if (start > text.size()) return std::nullopt;
  const size_t end = text.find("\r\n", start);
  if (end == std::string::npos || end == start) return std::nullopt;
  return text.substr(start, end - start);
}

// A cookie: in the first Set-Cookie header (as read into a 4096-byte buffer), after the first
// "name=", up to ";" or the end; never empty.
inline std::optional<std::string> cookie(const std::string& text, const std::string& name) {
  std::optional<std::string> line = header(text, "Set-Cookie:");
  if (!line) return std::nullopt;
  *line = cut(*line, 4095);
  const size_t at = line->find(name + "=");
  if (at == std::string::npos) return std::nullopt;
  const size_t start = at + name.size() + 1;
  if (start >= line->size()) return std::nullopt;
  return line->substr(start, line->find(';', start) - start);
}

// Base64 as the client decodes it: the text up to the first "=", CR, LF or NUL, taken in groups of
// four characters of six bits each (characters outside the alphabet count as 0); a final group of
// two, three or four characters gives one, two or three bytes, a single character nothing.
inline std::string base64Decode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string part = text.substr(0, text.find_first_of(std::string("=\r\n\0", 4)));
  std::string out;
  for (size_t g = 0; g < part.size(); g += 4) {
    const size_t n = std::min<size_t>(4, part.size() - g);
    unsigned bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t v = k < n ? kAlphabet.find(part[g + k]) : 0;
      bits = (bits << 6) | (v == std::string::npos ? 0 : static_cast<unsigned>(v));
    }
    const size_t bytes = n - 1;  // 4 -> 3, 3 -> 2, 2 -> 1, 1 -> 0
    for (size_t k = 0; k < bytes; ++k) out += static_cast<char>((bits >> (16 - 8 * k)) & 0xFF);
  }
  return out;
}

}  // namespace fuzzmodel
