/*
 * Reads pppd option text one word at a time and applies the six LCP timing settings listed in
 * kTimingOptions. Each entry holds a name, a range and a setter. Every word is compared with the
 * names, and a matching one takes the next word as its value. Words that match nothing are skipped
 * one by one, so an argument of some other option is itself compared as a name. When an option
 * appears twice, the later one wins.
 */
#include "core/ppp/pppd_options.h"

#include <charconv>
#include <optional>
#include <string>

#include "core/log/cvlog.h"

namespace ppp {

namespace {

// The next word of an options file, without its quotes; nothing at the end of the text.
std::optional<std::string> nextWord(std::string_view& text) {
  // Skips white space and comment lines. A "#" starts a comment only at the beginning of a word;
  // inside a word it is kept.
  for (;;) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r'))
      text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    if (text.front() != '#') break;
    const size_t end = text.find('\n');
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  // A quote can open in the middle of a word, so ab"c d"e reads as abc de. A backslash takes the
  // next character literally, except inside single quotes. An unclosed quote runs to the end of
  // the text, and a word of "" is an empty word, not the end.
  std::string word;
  char quote = 0;
  while (!text.empty()) {
    const char c = text.front();
    if (quote == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) break;
    text.remove_prefix(1);
    if (c == quote) {
      quote = 0;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == '\\' && !text.empty() && quote != '\'') {
      word += text.front();
      text.remove_prefix(1);
    } else {
      word += c;
    }
  }
  return word;
}

// The whole word must be a number inside the range. "10s", "+5", " 5" and values out of int's
// range all fail.
std::optional<int> wholeNumber(const std::string& word, int least, int most) {
  int value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || value < least || value > most) return std::nullopt;
  return value;
}

struct TimingOption {
  const char* name;
  int least;
  int most;
  void (*apply)(PppConfig&, int);
};

// pppd takes 0 for the echo options to mean "off"; the restart timer and the counts need at least 1.
constexpr TimingOption kTimingOptions[] = {
    {"lcp-echo-interval", 0, 86400, [](PppConfig& c, int v) { c.echoInterval = std::chrono::seconds(v); }},
    {"lcp-echo-failure", 0, 1000, [](PppConfig& c, int v) { c.echoFailure = v; }},
    {"lcp-restart", 1, 3600, [](PppConfig& c, int v) { c.restartTimer = std::chrono::seconds(v); }},
    {"lcp-max-configure", 1, 1000, [](PppConfig& c, int v) { c.maxConfigure = v; }},
    {"lcp-max-terminate", 1, 1000, [](PppConfig& c, int v) { c.maxTerminate = v; }},
    {"lcp-max-failure", 1, 1000, [](PppConfig& c, int v) { c.maxFailure = v; }},
};

}  // namespace

// The word after a name is used up even when it is not a valid value. A name at the very end finds
// no value and only logs.
int applyPppdOptions(std::string_view text, PppConfig& config) {
  int changed = 0;
  while (const std::optional<std::string> word = nextWord(text)) {
    for (const TimingOption& option : kTimingOptions) {
      if (*word != option.name) continue;
      const std::optional<std::string> value = nextWord(text);
      if (const std::optional<int> number = value ? wholeNumber(*value, option.least, option.most) : std::nullopt) {
        option.apply(config, *number);
        ++changed;
      } else {
        CVLOG(CVLOG_WARN, CVLOG_CONNECT, "%s:%s needs a whole number from %d to %d; the setting stays", "ppp",
              option.name, option.least, option.most);
      }
      break;
    }
  }
  return changed;
}

}  // namespace ppp
