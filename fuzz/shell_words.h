// Splits a shell command text into its words the way /bin/sh would for the texts the client builds
// (plain words, single quotes, and the '\'' form), refusing anything else unquoted, so a fuzz target
// can check that every value it inserted became exactly one word.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzmodel {

inline bool isPlainWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
         c == '/' || c == '-' || c == '_';
}

// The words of `command`, or nullopt when an unquoted character could mean more than itself to the
// shell (";", "$", "`", "|", "&", a lone quote, ...).
inline std::optional<std::vector<std::string>> shellWords(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '\'') {
      const size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i + 1, close - i - 1));
      inWord = true;
      i = close;
    } else if (c == '\\' && i + 1 < command.size() && command[i + 1] == '\'') {
      word += '\'';
      inWord = true;
      ++i;
    } else if (isPlainWordChar(c)) {
      word += c;
      inWord = true;
    } else {
      return std::nullopt;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

}  // namespace fuzzmodel
