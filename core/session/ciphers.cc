/*
 * Holds the fixed table of cipher names a user may choose and looks a name up in it. The lookup
 * walks the table in order and stops at the first null slot.
 */
#include "core/session/ciphers.h"

#include <cstring>

const char* cipherCmds[32] = {
    "ECDHE-RSA-RC4-SHA",
    "ECDHE-RSA-AES256-GCM-SHA384",
    "ECDHE-RSA-AES256-SHA384",
    "ECDHE-RSA-AES256-SHA",
    "DHE-RSA-AES256-SHA",
    "DHE-RSA-AES128-SHA256",
    "DHE-RSA-AES128-SHA",
    "AES256-GCM-SHA384",
    "AES256-SHA256",
    "AES256-SHA",
    "ECDHE-RSA-DES-CBC3-SHA",
    "DES-CBC3-SHA",
    "ECDHE-RSA-AES128-GCM-SHA256",
    "ECDHE-RSA-AES128-SHA256",
    "ECDHE-RSA-AES128-SHA",
    "AES128-GCM-SHA256",
    "AES128-SHA256",
    "AES128-SHA",
    "RC4-SHA",
    "ECDHE-ECDSA-AES128-GCM-SHA256",
    "ECDHE-ECDSA-AES256-GCM-SHA384",
    "ECDH-ECDSA-AES128-GCM-SHA256",
    "ECDH-ECDSA-AES256-GCM-SHA384",
    "DHE-DSS-AES256-GCM-SHA384",
    "DHE-DSS-AES256-SHA256",
    "DHE-DSS-AES256-SHA",
    "DHE-DSS-AES128-GCM-SHA256",
    "DHE-DSS-AES128-SHA256",
    "DHE-DSS-AES128-SHA",
    nullptr,
    nullptr,
    nullptr,
};

const char* setCipherCmdOptions(const char* name) {
  if (!name) return nullptr;
  for (const char* entry : cipherCmds) {
    if (!entry) break;
    // Returns the table's own pointer, not `name`, so the result stays valid after the caller's
    // string is gone.
    if (strcmp(entry, name) == 0) return entry;
  }
  return nullptr;
}
