// Readable texts of EPC literals: what the failure report tells a user or an administrator about a
// condition that the host did not meet, in a detailed form (naming the product, file, key or
// version asked for) or a simple one sentence per category. The wording is in epc_messages.h.
//
// The detailed builders take a decoded literal whose field 0 is the marker "Literal"; `deny` is 0
// for a condition of an allow profile and 1 for one of a deny profile. Each result is a malloc'd
// text of at most 1023 characters (511 for the domain builder).
#pragma once

#include "core/base/unique_fd.h"

// The readable text of one encoded literal; null when it names no known category.
MallocPtr<char> EPCGetReadableString(const char* literal, int deny, int detailed);

// `antispyware` 0 for an antivirus condition, 1 for an antispyware one.
MallocPtr<char> GetReadableAV(const char* decodedLiteral, int deny, int antispyware);
MallocPtr<char> GetReadableAS(const char* decodedLiteral, int deny);
MallocPtr<char> GetReadablePFW(const char* decodedLiteral, int deny);
MallocPtr<char> GetReadableAPP(const char* decodedLiteral, int deny);
MallocPtr<char> GetReadableCERT(const char* decodedLiteral, int deny);
MallocPtr<char> GetReadableDIR(const char* decodedLiteral, int deny);
MallocPtr<char> GetReadableEID(const char* decodedLiteral, int deny);
MallocPtr<char> GetReadableFILE(const char* decodedLiteral, int deny);
MallocPtr<char> GetReadableDOM(const char* decodedLiteral, int deny);
MallocPtr<char> GetReadableREG(const char* decodedLiteral, int deny);
MallocPtr<char> GetReadableOSVER(const char* decodedLiteral, int deny);

// Copies of the simple texts.
MallocPtr<char> GetReadableAV_NoDetail(int deny);
MallocPtr<char> GetReadablePFW_NoDetail(int deny);
MallocPtr<char> GetReadableAPP_NoDetail(int deny);
MallocPtr<char> GetReadableCERT_NoDetail(int deny);
MallocPtr<char> GetReadableDIR_NoDetail(int deny);
MallocPtr<char> GetReadableEID_NoDetail(int deny);
MallocPtr<char> GetReadableFILE_NoDetail(int deny);
MallocPtr<char> GetReadableDOM_NoDetail(int deny);
MallocPtr<char> GetReadableREG_NoDetail(int deny);
MallocPtr<char> GetReadableOSVER_NoDetail(int deny);
