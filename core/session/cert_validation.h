// Judging the appliance's server certificate after each handshake.
//
// The TLS context never fails a handshake because of the certificate; every caller that opens a
// connection asks ValidateServerCertificate and gives the connection up unless it answers 1. The
// first certificate accepted in a connection attempt is pinned in gAcceptedServerCertPEM, and every
// later connection of the attempt must present exactly that certificate.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/base/ossl_ptr.h"
#include "core/session/cert_fingerprint.h"
#include "core/session/cert_info.h"

// The certificate accepted first in the current connection attempt, pinned for the rest of it.
// Written by ValidateServerCertificate (stored on the first acceptance, dropped on any refusal);
// dropped by the connection driver at the start and the end of every attempt. Read by nobody else.
extern X509Ptr gAcceptedServerCertPEM;
// 0 once the user declined the certificate in this attempt (ValidateServerCertificate); set back to
// 1 by the driver at each attempt's start. The driver reads it to skip the logout.
extern int gServerCertAccepted;

// Size of the warning text that explains why a certificate was not accepted by itself.
inline constexpr int kCertWarningSize = 640;

// 1 the connection may be used, 0 it must be given up, 3 `conn` is null. `destination` is the
// appliance address as the user gave it (host, optionally ":port"). `lenient` is 1 only for the
// logout connection: that connection never asks the user.
int ValidateServerCertificate(SSL* conn, char* destination, int lenient);

// Fills `info` from the peer certificate and judges its chain and its names against
// `destination`: 1 both good, 0 otherwise with the reason in `message`, 3 when `message` is null
// or `messageSize` < 1.
long check_peer_identity(SSL* conn, const char* destination, CertInfo* info, char* message, int messageSize);

// Asks the registered front end whether to trust the certificate: 1 this time, 2 always for this
// destination, 0 or less no, 3 when no answer could be obtained.
int handle_cert_verify_confirm(CertInfo* info, char* message);

// A certificate the user trusts for this run by its SHA-256 fingerprint (the command line's option):
// presented on the first connection of an attempt, it is accepted without a question even when the
// checks refuse it, and then pinned like any accepted one. Set by the front end before connecting.
void trustCertificateForRun(const Sha256Fingerprint& fingerprint);
void clearCertificatesTrustedForRun();

namespace cert_validation_internal {

// The judgement of check_peer_identity for a certificate whose chain verification gave
// `verifyResult` (an X509_V_* code); `certificate` is not consumed.
[[nodiscard]] long judgePeerCertificate(X509* certificate, long verifyResult, const char* destination,
                                        CertInfo* info, char* message, int messageSize);

// The host-name test: the host part of `destination` against the certificate's names the way
// RFC 6125 has it (X509_check_host, X509_check_ip_asc): subjectAltName entries when there are any,
// the common name only when there are none; letter case does not count; a wildcard stands for the
// whole leftmost label of a name only. An IP address must be an iPAddress entry (or, without any
// subjectAltName, the common name itself).
[[nodiscard]] bool certificateNamesHost(X509* certificate, const char* destination);

}  // namespace cert_validation_internal
