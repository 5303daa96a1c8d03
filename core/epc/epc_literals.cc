/*
 * Escapes and unescapes endpoint-control literals, picks out their separated fields and maps
 * comparison operators to words. The C-named wrappers hand out each result as a malloc'd,
 * NUL-terminated copy made by mallocCopy.
 */
#include "core/epc/epc_literals.h"

#include <cstdlib>
#include <cstring>

namespace epc {

namespace {

constexpr std::string_view kSpecial = "{[:;|\\]}";

struct CompareWord {
  std::string_view op;
  std::string_view word;
};
constexpr CompareWord kCompareWords[] = {
    {">", "greater than"}, {">=", "equal or greater than"}, {"=", "equal"},
    {"<", "less than"},    {"<=", "equal or less than"},
};

}  // namespace

std::string encodeLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    // "a:b|c" becomes "a\:b\|c". The reserve covers the worst case, where every character is
    // escaped.
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string decodeLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // The backslash is dropped and the next character is kept whatever it is, so two backslashes
      // decode to one. A backslash at the very end is dropped with nothing after it.
      if (++i == text.size()) break;
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string_view> literalField(std::string_view text, char separator, int index) {
  if (index < 0) return std::nullopt;
  size_t start = 0;
  // Skips index separators. For "x,,y", index 1 is empty and gives nullopt, while index 2 gives
  // "y".
  for (int i = 0; i < index; ++i) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) return std::nullopt;
    start = at + 1;
  }
  const size_t end = text.find(separator, start);
  const std::string_view field = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (field.empty()) return std::nullopt;
  return field;
}

std::optional<std::string_view> compareWord(std::string_view op) {
  for (const CompareWord& w : kCompareWords)
    if (w.op == op) return w.word;
  return std::nullopt;
}

MallocPtr<char> mallocCopy(std::string_view text) {
  // One byte more than the text, for the terminating NUL.
  auto* copy = static_cast<char*>(malloc(text.size() + 1));
  if (!copy) return nullptr;
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return MallocPtr<char>(copy);
}

}  // namespace epc

MallocPtr<char> EncodeEpcLiteral(const char* text) {
  // An empty text is treated like a null one, so these two wrappers never hand out an empty copy.
  if (!text || !*text) return nullptr;
  return epc::mallocCopy(epc::encodeLiteral(text));
}

MallocPtr<char> DecodeEpcLiteral(const char* text) {
  if (!text || !*text) return nullptr;
  return epc::mallocCopy(epc::decodeLiteral(text));
}

MallocPtr<char> GetToken(const char* text, int separator, int index) {
  if (!text) return nullptr;
  const auto field = epc::literalField(text, static_cast<char>(separator), index);
  return field ? epc::mallocCopy(*field) : nullptr;
}

MallocPtr<char> GetCompareString(const char* op) {
  if (!op) return nullptr;
  const auto word = epc::compareWord(op);
  return word ? epc::mallocCopy(*word) : nullptr;
}
