// Line searches in text files and small file tests.
#pragma once

// 0-based index of the first (first = true) or last line equal to / starting with / containing the
// text, or -1 when there is none or the file cannot be opened.
int indexOfLineInFile(const char* target, const char* path, bool first);
int indexOfPrefixInFile(const char* prefix, const char* path, bool first);
int indexOfSubstringInFile(const char* substring, const char* path, bool first);

// 1 when grep finds the basic regular expression `pattern` in the file, else 0.
int grep(const char* pattern, const char* path);
// 1 when the file exists or was created, else 0.
int touch(const char* path);
// 1 when stat succeeds on the path, else 0.
int fileExists(const char* path);
