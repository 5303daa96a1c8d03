// The cipher names a user may choose for the TLS context, and the check of a chosen name.
#pragma once

// 29 names in table order, then null entries up to the 32 slots. Joined with ":" in this order they
// form the default cipher list.
extern const char* cipherCmds[32];

// The table's entry equal to `name` (exact, case-sensitive), or null when there is none.
const char* setCipherCmdOptions(const char* name);
