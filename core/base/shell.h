// Running shell commands. Host configuration is changed by running fixed shell command texts;
// values inserted into such a text reach the shell as single words, and this is the one place that
// quotes them, runs a command and reads its wait status.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

// One shell word for `value`: unchanged when it is only letters, digits and . : / - _, else in
// single quotes (an embedded quote becomes '\''); the empty value becomes ''.
std::string shellWord(std::string_view value);

// Replaces each "%s" of `templ`, in order, with shellWord of the next value; "%%" gives "%".
// Surplus "%s" are replaced by ''. Everything else of the template is kept as it stands.
std::string shellCommand(std::string_view templ, std::initializer_list<std::string_view> words);
// The same for a number of words known only at run time (a list of servers, say): the template is
// built with one "%s" per word.
std::string shellCommand(std::string_view templ, std::span<const std::string_view> words);

// While one lives, the commands this thread runs through runShell and openShellPipe send their
// standard error to the null device (the tools complain about things that do not matter, and the
// client's own standard error is the user's terminal). The process's standard error is left alone:
// other threads (a Java VM's) keep theirs.
class QuietShellErrors {
 public:
  QuietShellErrors();
  ~QuietShellErrors();
  QuietShellErrors(const QuietShellErrors&) = delete;
  QuietShellErrors& operator=(const QuietShellErrors&) = delete;

 private:
  bool outer_;
};

// Runs a finished command text through /bin/sh and returns its wait status as system(3) gives it
// (-1 when the shell could not be run). The text is run as it stands: build it with shellCommand.
int runShell(const std::string& command);
// popen(command, "re"): reads the output of a finished command text run through /bin/sh.
FILE* openShellPipe(const std::string& command);

// Runs shellCommand(templ, words) like runShell, after handing it to the trace sink.
int runShellCommand(std::string_view templ, std::initializer_list<std::string_view> words);

// The one reading of a wait status: the command ran and exited normally with status 0. A command
// killed by a signal, or a shell that could not be started, did not succeed.
[[nodiscard]] bool shellSucceeded(int waitStatus);

// Where runShellCommand reports the command it is about to run (the log, once it is set up). The
// sink gets the reporting function's name and source line. Null turns the report off.
using ShellTraceSink = void (*)(const char* function, int line, const char* command);
void setShellTraceSink(ShellTraceSink sink);
