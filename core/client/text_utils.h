// Small text helpers shared by the subsystems: replacement, Base64, white space, bounded copy.
// Functions that hand out heap memory return an owner of malloc'd memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "core/base/unique_fd.h"

// The source with every non-overlapping occurrence of `pattern` replaced, cut to size - 1
// characters, in a buffer of exactly `size` bytes; null when an argument is null, size is below 1
// or on allocation failure. An empty `pattern` matches nowhere.
MallocPtr<char> replaceString(const char* source, const char* pattern, const char* replacement, int size);

// Standard Base64 of the bytes of `text` up to its NUL, with "=" filling and no line breaks; null
// for a null text.
MallocPtr<char> EncodeBase64String(const char* text);
// Decodes the text up to the first "=", CR, LF or NUL; the result is NUL-terminated. The decoded
// length is stored through outLength when that is not null. Characters outside the alphabet count
// as 0; a null text decodes like the empty text.
void DecodeBase64String(const char* text, MallocPtr<char>* out, int* outLength);

int isWhitespaceChar(char c);
// 1 when every character is tab, LF, CR or space (also for ""); 0 for null.
int isWhitespaceString(const char* text);
int isNullOrWhitespaceString(const char* text);

// A copy of `text` cut to at most `length` characters, or null.
MallocPtr<char> cvstrndup(const char* text, size_t length);

// Stores `value` in a fixed-size text field of the settings record or the route tables: cut to
// N - 1 characters, the rest of the field cleared, so no stale bytes follow it.
template <size_t N>
void setField(char (&field)[N], std::string_view value) {
  memset(field, 0, N);
  memcpy(field, value.data(), std::min(value.size(), N - 1));
}

// The text of such a field, never read past its end even when it lost its terminator.
template <size_t N>
std::string_view fieldText(const char (&field)[N]) {
  return {field, strnlen(field, N)};
}
