// The command line's own texts: usage, version display and the cipher list.
#pragma once

// The usage text on standard error, then exit status 1.
[[noreturn]] void usage();

// The version number alone, or the full version lines, on standard error; then exit status 1.
[[noreturn]] void showVersion(bool numberOnly);

// The names a user may give to the cipher option, on standard output.
void printCipherList();
