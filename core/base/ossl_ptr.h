// Owners for OpenSSL objects: the generic deleter, no pointer stored per object.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "core/base/c_ptr.h"

using SslCtxPtr = std::unique_ptr<SSL_CTX, CDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, CDeleter<SSL_free>>;
using X509Ptr = std::unique_ptr<X509, CDeleter<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, CDeleter<X509_NAME_free>>;
using BioPtr = std::unique_ptr<BIO, CDeleter<BIO_free_all>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CDeleter<EVP_CIPHER_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, CDeleter<EVP_MD_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, CDeleter<EVP_PKEY_free>>;

// Ends a connection to the appliance: the TLS close, then the SSL object. The socket BIO is made
// with BIO_CLOSE, so freeing the SSL object also closes the descriptor.
inline void closeSslConnection(SSL* ssl) noexcept {
  SSL_shutdown(ssl);
  SSL_free(ssl);
}
using SslConnPtr = std::unique_ptr<SSL, CDeleter<closeSslConnection>>;
