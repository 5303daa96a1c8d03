// EPC literals: the conditions of a policy, travelling with their structural characters escaped,
// and access to their comma-separated fields.
//
// Encoding puts a backslash before each of { [ : ; | \ ] }; decoding drops one backslash and keeps
// whatever character follows it. The functions with specified C names hand out malloc'd texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/unique_fd.h"

// Null for a null or empty text; otherwise the encoded copy.
MallocPtr<char> EncodeEpcLiteral(const char* text);
// Null for a null or empty text; otherwise the decoded copy (a trailing lone backslash is dropped).
MallocPtr<char> DecodeEpcLiteral(const char* text);
// A copy of field `index` (0 first) of `text` split at `separator`; null when `text` is null,
// `index` is negative, there are fewer fields or the field is empty.
MallocPtr<char> GetToken(const char* text, int separator, int index);
// The words for ">", ">=", "=", "<" and "<="; null for anything else.
MallocPtr<char> GetCompareString(const char* op);

namespace epc {

[[nodiscard]] std::string encodeLiteral(std::string_view text);
[[nodiscard]] std::string decodeLiteral(std::string_view text);
// Field `index` of `text`; nullopt when missing or empty.
[[nodiscard]] std::optional<std::string_view> literalField(std::string_view text, char separator, int index);
// The comparison word for an exact operator text; nullopt for anything else.
[[nodiscard]] std::optional<std::string_view> compareWord(std::string_view op);

// A malloc'd copy of `text` (the form the specified C functions hand out); null when out of memory.
[[nodiscard]] MallocPtr<char> mallocCopy(std::string_view text);

}  // namespace epc
