// The description of a server certificate shown to the user (terminal prompt) or handed to the GUI
// as a 4864-byte array. Every field is a NUL-terminated UTF-8 text padded with zero bytes.
#pragma once

#include <openssl/types.h>

#include <cstddef>

struct CertInfo {
  char subjectCN[256];
  char subjectC[256];
  char subjectST[256];
  char subjectO[256];
  char subjectOU[256];
  char issuerCN[256];
  char issuerC[256];
  char issuerST[256];
  char issuerO[256];
  char issuerOU[256];
  char serialNumber[1024];
  char fingerprint[1024];
  char notAfter[128];
  char notBefore[128];
};

static_assert(sizeof(CertInfo) == 4864);
static_assert(offsetof(CertInfo, serialNumber) == 2560 && offsetof(CertInfo, fingerprint) == 3584 &&
              offsetof(CertInfo, notAfter) == 4608 && offsetof(CertInfo, notBefore) == 4736);

// Zeroes and fills `info` from `certificate`. 1 when both validity times could be printed, else 0.
int fillCertInfo(X509* certificate, CertInfo* info);
