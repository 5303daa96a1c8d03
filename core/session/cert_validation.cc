#include "core/session/cert_validation.h"

#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/base/front_end.h"
#include "core/base/ossl_ptr.h"
#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/profiles/profile_store.h"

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

std::string_view withoutPort(std::string_view destination) {
  const size_t colon = destination.rfind(':');
  return colon == std::string_view::npos ? destination : destination.substr(0, colon);
}

void copyCut(char* message, int messageSize, const char* text) { snprintf(message, messageSize, "%s", text); }

bool usableMessageBuffer(const char* message, int messageSize) {
  if (message && messageSize >= 1) return true;
  cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Check peer identity failed!");
  return false;
}

}  // namespace

std::optional<std::string> commonNameText(const X509_NAME* subject) {
  if (!subject) return std::nullopt;
  // The rules read the subject's one-line form from the common name on. The text is rendered from
  // the commonName entry itself rather than by searching the whole line for "CN=", which would also
  // find that text inside another attribute's value (an OU of "CN=vpn.example.com").
  const int first = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (first < 0) return std::nullopt;
  X509NamePtr tail(X509_NAME_new());
  if (!tail) return std::nullopt;
  for (int i = first; i < X509_NAME_entry_count(subject); ++i) {
    if (!X509_NAME_add_entry(tail.get(), X509_NAME_get_entry(subject, i), -1, 0)) return std::nullopt;
  }
  char line[1024];
  if (!X509_NAME_oneline(tail.get(), line, sizeof line)) return std::nullopt;
  std::string_view text(line);
  const size_t cn = text.find("CN=");
  if (cn == std::string_view::npos) return std::nullopt;
  text.remove_prefix(cn + 3);
  return std::string(text.substr(0, text.find(',')));
}

bool commonNameMatches(std::string_view certName, std::string_view destination) {
  if (!certName.starts_with('*')) {
    const std::string_view name = certName.substr(0, certName.find('/'));
    if (name == withoutPort(destination)) {
      CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "check_peer_identity", "check 5: SUCCESS");
      return true;
    }
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "check_peer_identity", "check 4: FAIL");
    return false;
  }
  const size_t destDot = destination.find('.');
  const std::string_view reference =
      withoutPort(destDot == std::string_view::npos ? destination : destination.substr(destDot));
  const size_t certDot = certName.find('.');
  if (certDot == std::string_view::npos) {
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "check_peer_identity", "check 3: FAIL");
    return false;
  }
  if (certName.substr(certDot) == reference) {
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "check_peer_identity", "check 2: SUCCESS");
    return true;
  }
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "check_peer_identity", "check 1: FAIL");
  return false;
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
  bool confirmed = false;
  if (const auto certName = commonNameText(subject)) {
    confirmed = commonNameMatches(*certName, destination ? destination : "");
  } else {
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "check_peer_identity", "check 6: FAIL");
  }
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
  // The logout connection carries the session cookie. With nothing pinned it is reached only after
  // a refusal earlier in the attempt (or before any accepted connection), so a certificate that
  // fails the checks there is not one the user accepted: refuse it rather than hand the cookie to
  // whoever presents it, and do not ask on the way out.
  if (lenient) {
    CVLOG(CVLOG_WARN, CVLOG_CONNECT, "%s:%s (%s)", "ValidateServerCertificate",
          "Untrusted certificate on the logout connection", message);
    return 0;
  }

  const int answer = handle_cert_verify_confirm(&info, message);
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
  return 0;
}

}  // namespace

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
