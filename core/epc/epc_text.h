// Small text functions that every part of endpoint control shares: the escape-aware search over
// policy texts, the growable string buffer and the test for conditions of the first-generation agent.
//
// Inside profile names and literals the structural characters { [ : ; | \ ] } are escaped by a
// backslash. A character is escaped when an odd number of backslashes stands directly before it.
#pragma once

#include <cstddef>
#include <string_view>

// Replaces the block `*buffer` by a zero-filled block of `size` bytes holding the same
// NUL-terminated string; the old block is freed. 0 (the old block left in place) when `buffer` is
// null, `size` is 0 or the allocation fails; otherwise 1. A null `*buffer` gets a new empty block.
int epcGrowString(char** buffer, unsigned size);

// The first unescaped occurrence of `c` in `text`; null when `text` is null or there is none.
char* epcstrchr(char* text, int c);
const char* epcstrchr(const char* text, int c);

// 1 when `text` is not null and names an OPSWAT condition ("OPSWATAV", "OPSWATAS", "OPSWATPFW").
int isOPSWATAttribute(const char* text);

namespace epc {

// True when the character at `pos` of `text` is escaped (backslashes are counted back no further
// than the start of `text`).
[[nodiscard]] bool isEscaped(std::string_view text, size_t pos);

// The first unescaped `c` in `text` at or after `from`; npos when there is none.
[[nodiscard]] size_t findUnescaped(std::string_view text, char c, size_t from = 0);

}  // namespace epc
