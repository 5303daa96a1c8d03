#include "core/epc/epc_text.h"

#include <cstdlib>
#include <cstring>

namespace epc {

bool isEscaped(std::string_view text, size_t pos) {
  size_t backslashes = 0;
  while (pos > backslashes && text[pos - backslashes - 1] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

size_t findUnescaped(std::string_view text, char c, size_t from) {
  for (size_t at = text.find(c, from); at != std::string_view::npos; at = text.find(c, at + 1))
    if (!isEscaped(text, at)) return at;
  return std::string_view::npos;
}

}  // namespace epc

int epcGrowString(char** buffer, unsigned size) {
  if (!buffer || size == 0) return 0;
  auto* grown = static_cast<char*>(calloc(size, 1));
  if (!grown) return 0;
  if (*buffer) {
    // Callers only grow, but a string that would not fit must still not overrun the new block.
    strncpy(grown, *buffer, size - 1);
    free(*buffer);
  }
  *buffer = grown;
  return 1;
}

const char* epcstrchr(const char* text, int c) {
  if (!text) return nullptr;
  const std::string_view view(text);
  // The terminator itself is found like strchr finds it.
  if (static_cast<char>(c) == '\0') return text + view.size();
  const size_t at = epc::findUnescaped(view, static_cast<char>(c));
  return at == std::string_view::npos ? nullptr : text + at;
}

char* epcstrchr(char* text, int c) { return const_cast<char*>(epcstrchr(static_cast<const char*>(text), c)); }

int isOPSWATAttribute(const char* text) {
  if (!text) return 0;
  for (const char* keyword : {"OPSWATAV", "OPSWATAS", "OPSWATPFW"})
    if (strstr(text, keyword)) return 1;
  return 0;
}
