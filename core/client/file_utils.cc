/*
 * Searches text files line by line and offers small file helpers. searchLines reads lines through
 * LineReader and applies a predicate; the three index functions supply exact-line, prefix and
 * substring predicates. Indices start at zero, and -1 means a null argument, an unopenable file or
 * no match.
 */
#include "core/client/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/base/shell.h"
#include "core/base/unique_fd.h"
#include "core/log/cvlog.h"

namespace {

// Reads a text file line by line; each line keeps its line feed, and lines may be of any length.
class LineReader {
 public:
  // "e" opens with close-on-exec; a null path leaves the reader closed, so searches return -1.
  explicit LineReader(const char* path) : file_(path ? fopen(path, "re") : nullptr) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // Only getline's buffer needs freeing here; file_ releases the stream.
  ~LineReader() { free(buf_); }

  [[nodiscard]] bool isOpen() const { return file_ != nullptr; }
  std::optional<std::string_view> next() {
    // getline reuses and grows buf_, so the returned view is valid only until the next call.
    ssize_t n = getline(&buf_, &cap_, file_.get());
    // End of file and read errors both end the search, keeping whatever match was found.
    if (n < 0) return std::nullopt;
    return std::string_view(buf_, static_cast<size_t>(n));
  }

 private:
  UniqueFile file_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
};

// Index of the first or last line for which matches(line) holds, or -1.
template <class Matches>
int searchLines(const char* path, bool first, Matches matches) {
  LineReader reader(path);
  if (!reader.isOpen()) return -1;
  int found = -1;
  int index = 0;
  // For lines "x", "y", "x" and a match on "x", first gives 0 and otherwise the last match, 2, is
  // kept.
  while (auto line = reader.next()) {
    if (matches(*line)) {
      found = index;
      if (first) break;
    }
    ++index;
  }
  return found;
}

const char* orNull(const char* s) { return s ? s : "<NULL>"; }

}  // namespace

int indexOfLineInFile(const char* target, const char* path, bool first) {
  const char* fn = __func__;
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:target = %s", fn, orNull(target));
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:filePath = %s", fn, orNull(path));
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:first = %s", fn, first ? "true" : "false");
  int result = -1;
  if (target) {
    const std::string_view want(target);
    // Only the line feed goes: a carriage return stays part of the line.
    result = searchLines(path, first, [&](std::string_view line) {
      if (line.ends_with('\n')) line.remove_suffix(1);
      CVLOG(CVLOG_TRACE, CVLOG_GENERAL, "%s:%d:line = <%.*s>", fn, __LINE__, static_cast<int>(line.size()),
            line.data());
      return line == want;
    });
  }
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Returning %d", fn, result);
  return result;
}

int indexOfPrefixInFile(const char* prefix, const char* path, bool first) {
  if (!prefix) return -1;
  const std::string_view want(prefix);
  // Prefix and substring predicates see the line with its line feed, and an empty prefix or
  // substring matches every line.
  return searchLines(path, first, [&](std::string_view line) { return line.starts_with(want); });
}

int indexOfSubstringInFile(const char* substring, const char* path, bool first) {
  if (!substring) return -1;
  const std::string_view want(substring);
  return searchLines(path, first, [&](std::string_view line) { return line.find(want) != std::string_view::npos; });
}

int grep(const char* pattern, const char* path) {
  // A null argument reads as "not found".
  if (!pattern || !path) return 0;
  // Pattern and path each reach grep as one word, whatever characters they hold.
  const int status = runShellCommand("grep -q %s %s >/dev/null 2>&1", {pattern, path});
  return shellSucceeded(status) ? 1 : 0;
}

int touch(const char* path) {
  if (!path || !*path) return 0;
  // Creates a missing file but leaves an existing one's contents and times unchanged; the
  // descriptor closes on return.
  UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  return fd ? 1 : 0;
}

int fileExists(const char* path) {
  struct stat st;
  // stat follows symbolic links, so a dangling link counts as missing.
  return path && stat(path, &st) == 0 ? 1 : 0;
}
