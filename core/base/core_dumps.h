// Keeping the client's secrets out of core dumps.
//
// The client holds the password, the session cookie and the key that protects them in its memory. A
// crash must not write them to a core file, and other processes of the same user must not read them
// through ptrace or /proc/<pid>/mem.
#pragma once

// Marks the process not dumpable (no core file, no ptrace or /proc/<pid>/mem access by its user) and
// sets its soft core size limit to 0, remembering the limit it found. Call it before the first
// secret is read. False when either step failed (the other is still made).
bool keepSecretsOutOfCoreDumps();

// For a forked child right before it executes another program (pppd, a script, a browser): gives
// back the soft core size limit found at start. Safe there: until the exec the child stays not
// dumpable, and the program that replaces it holds none of the client's memory (the exec makes it
// dumpable again on its own).
void restoreCoreDumpLimit();
