#include "core/base/printable.h"

std::string printable(const char* text) {
  std::string out;
  if (!text) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    // A lone escape, a carriage return or a C1 introducer is enough to rewrite what the user sees
    // or to forge a line of our own output.
    if (*p < 0x20 || *p == 0x7f) {
      out += '?';
    } else if (*p == 0xc2 && p[1] >= 0x80 && p[1] <= 0x9f) {
      out += '?';
      ++p;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

std::string printableLines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    const size_t eol = text.find('\n', start);
    out += printable(text.substr(start, eol == std::string::npos ? std::string::npos : eol - start).c_str());
    if (eol == std::string::npos) return out;
    out += '\n';
    start = eol + 1;
  }
}
