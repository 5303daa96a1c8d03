// Host configuration is changed by running fixed shell command texts. Values inserted into such a
// text reach the shell as single words: this is the one place that quotes them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// One shell word for `value`: unchanged when it is only letters, digits and . : / - _, else in
// single quotes (an embedded quote becomes '\''); the empty value becomes ''.
std::string shellWord(std::string_view value);

// Replaces each "%s" of `templ`, in order, with shellWord of the next value; "%%" gives "%".
// Surplus "%s" are replaced by ''. Everything else of the template is kept as it stands.
std::string shellCommand(std::string_view templ, std::initializer_list<std::string_view> words);

// Runs shellCommand(templ, words) through /bin/sh and returns the wait status of system(3)
// (-1 when the shell could not be run).
int runShellCommand(std::string_view templ, std::initializer_list<std::string_view> words);
