#include "core/session/cert_validation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/base/front_end.h"
#include "core/base/ossl_ptr.h"
#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/profiles/profile_store.h"
#include "core/session/resolver.h"

X509Ptr gAcceptedServerCertPEM;
int gServerCertAccepted = 1;

namespace cert_validation_internal {
namespace {

constexpr char kHostnameMismatch[] = "hostname for this server does not match hostname in certificate.";

// Chain results that mean "nobody we trust vouches for this certificate"; they get one warning line.
constexpr long kUntrustedChainResults[] = {X509_V_ERR_CERT_NOT_YET_VALID,
                                           X509_V_ERR_CERT_HAS_EXPIRED,
                                           X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
                                           X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                                           X509_V_ERR_CERT_REVOKED,
                                           X509_V_ERR_INVALID_CA,
                                           X509_V_ERR_CERT_UNTRUSTED};

void copyCut(char* message, int messageSize, const char* text) { snprintf(message, messageSize, "%s", text); }

bool usableMessageBuffer(const char* message, int messageSize) {
  if (message && messageSize >= 1) return true;
  cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Check peer identity failed!");
  return false;
}

}  // namespace

bool certificateNamesHost(X509* certificate, const char* destination) {
  const std::optional<Destination> dest = splitDestination(destination ? destination : "");
  const std::string host = dest ? dest->host : std::string();
  const bool hasAltNames = X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1) >= 0;
  if (!hasAltNames && X509_NAME_get_index_by_NID(X509_get_subject_name(certificate), NID_commonName, -1) < 0) {
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "check_peer_identity", "check 6: FAIL");
    return false;
  }
  bool confirmed = false;
  bool byWildcard = false;
  unsigned char address[sizeof(in6_addr)];
  if (!host.empty() &&
      (inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1)) {
    // An address is named by an iPAddress entry; a certificate without subjectAltName may carry it
    // as its common name, literally.
    confirmed = X509_check_ip_asc(certificate, host.c_str(), 0) == 1 ||
                (!hasAltNames &&
                 X509_check_host(certificate, host.data(), host.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1);
  } else if (!host.empty()) {
    // dNSName entries when there are any, else the common name; letter case does not count, and a
    // wildcard stands for the whole leftmost label only.
    char* matched = nullptr;
    confirmed = X509_check_host(certificate, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                &matched) == 1;
    byWildcard = matched && matched[0] == '*';
    OPENSSL_free(matched);
  }
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "check_peer_identity",
        confirmed ? (byWildcard ? "check 2: SUCCESS" : "check 5: SUCCESS") : "check 4: FAIL");
  return confirmed;
}

long judgePeerCertificate(X509* certificate, long verifyResult, const char* destination, CertInfo* info,
                          char* message, int messageSize) {
  if (!usableMessageBuffer(message, messageSize)) return 3;
  if (!certificate) return 0;
  if (info) (void)fillCertInfo(certificate, info);

  if (verifyResult != X509_V_OK) {
    const char* reason = X509_verify_cert_error_string(verifyResult);
    copyCut(message, messageSize, reason);
    if (std::ranges::find(kUntrustedChainResults, verifyResult) != std::end(kUntrustedChainResults)) {
      CVLOG(CVLOG_WARN, CVLOG_CONNECT, "SSL_get_peer_certificate: X509_V_ERR_INVALID_CA");
    } else {
      CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s %ld", "check_peer_identity",
            "SSL_get_peer_certificate: err= (success?)", verifyResult);
      CVLOG(CVLOG_WARN, CVLOG_CONNECT, "%s %s", "SSL_get_peer_certificate: err= (success?)", reason);
    }
    return 0;
  }
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "check_peer_identity", "SSL_get_peer_certificate: X509_V_OK");

  const X509_NAME* subject = X509_get_subject_name(certificate);
  char line[1024] = "";
  if (subject && X509_NAME_oneline(subject, line, sizeof line)) {
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:X509_NAME_oneline return :%s\n", "check_peer_identity", line);
  }
  const bool confirmed = certificateNamesHost(certificate, destination);
  if (!confirmed) copyCut(message, messageSize, kHostnameMismatch);
  return confirmed ? 1 : 0;
}

}  // namespace cert_validation_internal

long check_peer_identity(SSL* conn, const char* destination, CertInfo* info, char* message, int messageSize) {
  if (!cert_validation_internal::usableMessageBuffer(message, messageSize)) return 3;
  if (!conn) return 0;
  X509Ptr certificate(SSL_get1_peer_certificate(conn));
  if (!certificate) return 0;
  return cert_validation_internal::judgePeerCertificate(certificate.get(), SSL_get_verify_result(conn),
                                                        destination, info, message, messageSize);
}

namespace {

// Fingerprints the user trusts for this run (the command line's option). Written by the front end
// before the first attempt; read by ValidateServerCertificate.
std::vector<Sha256Fingerprint>& runTrusted() {
  static std::vector<Sha256Fingerprint> fingerprints;
  return fingerprints;
}

// The verdict on a certificate when nothing is pinned yet in this attempt.
int judgeFirstCertificate(SSL* conn, const X509* peer, const char* destination, int lenient) {
  CertInfo info{};
  char message[kCertWarningSize] = "";
  const long identity = check_peer_identity(conn, destination, &info, message, sizeof message);
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:check_peer_identity returned: ret= %d", "ValidateServerCertificate",
        static_cast<int>(identity));
  if (identity == 1) return 1;
  // Without a certificate there is nothing to judge, show or remember.
  if (!peer) return 0;

  if (IsDestTrusted(destination, info.fingerprint)) {
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "ValidateServerCertificate", "Always trust certificate found");
    return 1;
  }
  const std::optional<Sha256Fingerprint> sha256 = certificateSha256(peer);
  if (sha256 && std::ranges::find(runTrusted(), *sha256) != runTrusted().end()) {
    CVLOG(CVLOG_INFO, CVLOG_CONNECT, "%s:certificate %s trusted for this run (%s)", "ValidateServerCertificate",
          fingerprintText(*sha256).c_str(), message);
    return 1;
  }
  // The logout connection carries the session cookie. With nothing pinned it is reached only after
  // a refusal earlier in the attempt (or before any accepted connection), so a certificate that
  // fails the checks there is not one the user accepted: refuse it rather than hand the cookie to
  // whoever presents it, and do not ask on the way out.
  if (lenient) {
    CVLOG(CVLOG_WARN, CVLOG_CONNECT, "%s:%s (%s)", "ValidateServerCertificate",
          "Untrusted certificate on the logout connection", message);
    return 0;
  }

  const std::string shown = sha256 ? fingerprintText(*sha256) : std::string();
  const int answer = frontEnd().confirmCertificateWithFingerprint(info, message, shown.c_str());
  if (answer == 1) return 1;
  if (answer == 2) {
    // An empty name would be a prefix of every destination in the trust list.
    if (*destination) {
      SetTrustedCert(destination, info.fingerprint);
      (void)saveProfiles(nullptr);  // reports its own failure; the answer still holds for this attempt
    }
    return 1;
  }
  gServerCertAccepted = 0;
  cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "%s", "You choose to not trust server's certificate.\n");
  if (sha256) frontEnd().notifyCertificateRefused(shown.c_str());
  return 0;
}

}  // namespace

void trustCertificateForRun(const Sha256Fingerprint& fingerprint) {
  if (std::ranges::find(runTrusted(), fingerprint) == runTrusted().end()) runTrusted().push_back(fingerprint);
}

void clearCertificatesTrustedForRun() { runTrusted().clear(); }

int ValidateServerCertificate(SSL* conn, char* destination, int lenient) {
  if (gAlwaysTrust) return 1;
  if (!conn) return 3;
  const char* dest = destination ? destination : "";

  X509Ptr peer(SSL_get1_peer_certificate(conn));
  int result = 0;
  if (gAcceptedServerCertPEM) {
    // Every connection of the attempt must present the certificate accepted first; nothing is asked.
    if (peer && X509_cmp(gAcceptedServerCertPEM.get(), peer.get()) == 0) {
      CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "ValidateServerCertificate", "Got accepted server cert");
      result = 1;
    } else {
      CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "ValidateServerCertificate", "No accepted server cert");
    }
  } else {
    result = judgeFirstCertificate(conn, peer.get(), dest, lenient);
  }

  if (result != 1)
    gAcceptedServerCertPEM.reset();
  else if (!gAcceptedServerCertPEM)
    gAcceptedServerCertPEM = std::move(peer);
  return result;
}

int handle_cert_verify_confirm(CertInfo* info, char* message) {
  if (!info) return 3;
  return frontEnd().confirmCertificate(*info, message ? message : "");
}
