// Terminal questions answered from a script: standard input reads a file, standard output is
// captured. A file is no terminal, so echo cannot be switched: each hidden question reports that,
// which shows which questions hide their answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

class ScriptedTerminal : public ::testing::Test {
 protected:
  void feed(const std::string& script) {
    ASSERT_NE(freopen(dir.write("stdin", script).c_str(), "r", stdin), nullptr);
    ::testing::internal::CaptureStdout();
  }
  std::string output() { return ::testing::internal::GetCapturedStdout(); }

  TempDir dir;
};

// How often `needle` occurs in `text`, without overlaps.
inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}
