/*
 * Reads the certificates of a PEM text once, then adds them to the store of every TLS context that
 * libcurl builds for a transfer. ApplyTo registers AddToContext as the context callback and passes
 * it the address of the owned certificate vector. This is why the vector must stay in place for as
 * long as transfers use it.
 */
#include "Vorn.Platform/Curl/CurlCertificateAuthorities.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <vector>

#include "Vorn.Platform/Curl/CurlLibrary.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/OpenSsl/CryptoLibrary.h"

namespace Vorn::Platform::Curl {

using OpenSsl::LibCrypto;

struct CurlCertificateAuthorities::Certificates {
  std::vector<X509*> items;
  // Each item holds one reference, taken by X509_up_ref in the constructor, which is released
  // here.
  ~Certificates() {
    for (X509* certificate : items) LibCrypto().X509_free(certificate);
  }
};

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { LibCrypto().BIO_free(bio); }
};

struct InfoStackDeleter {
  // Frees every X509_INFO together with the certificate reference it holds.
  void operator()(STACK_OF(X509_INFO) * infos) const {
    LibCrypto().OPENSSL_sk_pop_free(ossl_check_X509_INFO_sk_type(infos),
                                    ossl_check_X509_INFO_freefunc_type(LibCrypto().X509_INFO_free));
  }
};

CURLcode AddToContext(CURL*, void* sslContext, void* user) {
  // The vector whose address ApplyTo passes as CURLOPT_SSL_CTX_DATA.
  const auto& certificates = *static_cast<const std::vector<X509*>*>(user);
  X509_STORE* store = Library().ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  for (X509* certificate : certificates) {
    if (LibCrypto().X509_STORE_add_cert(store, certificate) == 1) continue;
    // libcurl may hand us a store it keeps between connections: the certificate is then
    // already there, which is what we want.
    const unsigned long error = LibCrypto().ERR_peek_last_error();
    // Clears the queued error so that later OpenSSL calls on this thread do not see it.
    LibCrypto().ERR_clear_error();
    if (ERR_GET_REASON(error) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  return CURLE_OK;
}

}  // namespace

CurlCertificateAuthorities::CurlCertificateAuthorities(std::span<const std::uint8_t> pem)
    : certificates_(std::make_unique<Certificates>()) {
  const auto fail = []() {
    LibCrypto().ERR_clear_error();
    throw ArgumentException("The extra certificate authorities are not valid PEM certificates.",
                            "ExtraCertificateAuthorities");
  };
  // BIO_new_mem_buf takes an int length.
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT32_MAX)) fail();
  std::unique_ptr<BIO, BioDeleter> bio(
      LibCrypto().BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fail();
  std::unique_ptr<STACK_OF(X509_INFO), InfoStackDeleter> infos(
      LibCrypto().PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) fail();
  for (int i = 0; i < LibCrypto().OPENSSL_sk_num(ossl_check_const_X509_INFO_sk_type(infos.get()));
       ++i) {
    auto* info = static_cast<X509_INFO*>(
        LibCrypto().OPENSSL_sk_value(ossl_check_const_X509_INFO_sk_type(infos.get()), i));
    // Entries that carry no certificate, such as a key or a CRL, are skipped.
    if (info->x509 == nullptr) continue;
    // The stack frees its own reference when `infos` is destroyed, so a second one is kept.
    LibCrypto().X509_up_ref(info->x509);
    certificates_->items.push_back(info->x509);
  }
  // Throwing here still releases the references taken, because certificates_ is already
  // constructed.
  if (certificates_->items.empty()) fail();
}

CurlCertificateAuthorities::~CurlCertificateAuthorities() = default;

CURLcode CurlCertificateAuthorities::ApplyTo(CURL* easy) const {
  // If the callback cannot be set, its data is not set either.
  const CURLcode result = Library().easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddToContext);
  if (result != CURLE_OK) return result;
  return Library().easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &certificates_->items);
}

}  // namespace Vorn::Platform::Curl
