// Owners for OpenSSL objects: stateless deleters, no pointer stored per object.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

template <auto Fn>
struct CDeleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Fn(p);
  }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, CDeleter<SSL_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, CDeleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, CDeleter<BIO_free_all>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CDeleter<EVP_CIPHER_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, CDeleter<EVP_MD_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, CDeleter<EVP_PKEY_free>>;

// A connection to the appliance: shutting down, freeing the SSL object and closing its socket happen
// in one place. The socket BIO is created with BIO_CLOSE, so SSL_free closes the descriptor.
struct SslConnDeleter {
  void operator()(SSL* ssl) const noexcept {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
};
using SslConnPtr = std::unique_ptr<SSL, SslConnDeleter>;
