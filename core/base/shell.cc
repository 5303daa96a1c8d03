/*
 * Builds and runs /bin/sh command texts. shellCommand quotes each inserted value with shellWord;
 * runShell, openShellPipe and runShellCommand run the result. A thread-local flag, set while a
 * QuietShellErrors lives, prefixes the text so the shell's error output is discarded. The trace
 * sink is an atomic pointer shared by all threads.
 */
#include "core/base/shell.h"

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>

#include "core/base/core_turn.h"

namespace {
std::atomic<ShellTraceSink> gTraceSink{nullptr};
thread_local bool tQuietErrors = false;

// The text /bin/sh gets: with errors quieted, its standard error goes to the null device first, so
// a command's own "2>&1" still sends them where it wants.
std::string shellText(const std::string& command) {
  return tQuietErrors ? "exec 2>/dev/null\n" + command : command;
}
}  // namespace

// The previous value is saved and restored, so nested guards unwind correctly.
QuietShellErrors::QuietShellErrors() : outer_(tQuietErrors) { tQuietErrors = true; }
QuietShellErrors::~QuietShellErrors() { tQuietErrors = outer_; }

static bool isPlainShellChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
         c == '/' || c == '-' || c == '_';
}

std::string shellWord(std::string_view value) {
  // An empty value is never plain, so it becomes the quoted word ''.
  bool plain = !value.empty();
  for (char c : value) plain = plain && isPlainShellChar(c);
  if (plain) return std::string(value);
  std::string out = "'";
  // Each embedded quote closes the quoting, adds an escaped quote and reopens it. For example,
  // it's becomes 'it'\''s', and a b becomes 'a b'.
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string shellCommand(std::string_view templ, std::initializer_list<std::string_view> words) {
  return shellCommand(templ, std::span<const std::string_view>(words.begin(), words.size()));
}

std::string shellCommand(std::string_view templ, std::span<const std::string_view> words) {
  std::string out;
  out.reserve(templ.size() + 64);
  auto next = words.begin();
  for (size_t i = 0; i < templ.size(); ++i) {
    // A '%' followed by anything other than 's' or '%', or ending the template, is copied as it
    // stands. For example, "echo %s %%" with "a b" gives: echo 'a b' %.
    if (templ[i] == '%' && i + 1 < templ.size()) {
      if (templ[i + 1] == 's') {
        out += shellWord(next != words.end() ? *next++ : std::string_view());
        ++i;
        continue;
      }
      if (templ[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += templ[i];
  }
  return out;
}

void setShellTraceSink(ShellTraceSink sink) { gTraceSink.store(sink); }

// The command runs on its own meanwhile: another thread may take the core's turn.
int runShell(const std::string& command) {
  CoreTurnPause pause;
  return system(shellText(command).c_str());
}

// The "e" mode makes the pipe's descriptor close-on-exec.
FILE* openShellPipe(const std::string& command) { return popen(shellText(command).c_str(), "re"); }

int runShellCommand(std::string_view templ, std::initializer_list<std::string_view> words) {
  std::string cmd = shellCommand(templ, words);
  // __func__ and __LINE__ name this function, so every report carries runShellCommand and this
  // line.
  if (ShellTraceSink sink = gTraceSink.load()) sink(__func__, __LINE__, cmd.c_str());
  return runShell(cmd);
}

bool shellSucceeded(int waitStatus) {
  // -1 is checked first, because system returns it when no shell could be run, and it is not a
  // wait status to decode.
  return waitStatus != -1 && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}
