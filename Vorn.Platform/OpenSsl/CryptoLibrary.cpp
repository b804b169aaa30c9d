/*
 * Opens libcrypto.so.3 once and fills a CryptoLibrary with the address of each function the
 * platform calls. The result is kept in a function-local static that every caller shares. A failed
 * lookup inside the lambda propagates out of LibCrypto and leaves the static uninitialised.
 */
#include "Vorn.Platform/OpenSsl/CryptoLibrary.h"

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Posix/SharedLibrary.h"

namespace Vorn::Platform::OpenSsl {

const CryptoLibrary& LibCrypto() {
  // A static's initialisation that throws is tried again by the next caller.
  static const CryptoLibrary library = [] {
    const Posix::SharedLibrary<CryptographicException> crypto("cryptography", "libcrypto.so.3");
    CryptoLibrary functions;
// Stringizes the field name as the symbol to resolve, so each field must be named exactly like the
// libcrypto function it holds.
#define VORN_RESOLVE_CRYPTO(name) crypto.Resolve(#name, functions.name)
    VORN_RESOLVE_CRYPTO(ERR_clear_error);
    VORN_RESOLVE_CRYPTO(ERR_peek_last_error);
    VORN_RESOLVE_CRYPTO(EVP_MD_fetch);
    VORN_RESOLVE_CRYPTO(EVP_MD_CTX_new);
    VORN_RESOLVE_CRYPTO(EVP_MD_CTX_free);
    VORN_RESOLVE_CRYPTO(EVP_DigestInit_ex2);
    VORN_RESOLVE_CRYPTO(EVP_DigestUpdate);
    VORN_RESOLVE_CRYPTO(EVP_DigestFinal_ex);
    VORN_RESOLVE_CRYPTO(EVP_PKEY_new_raw_public_key);
    VORN_RESOLVE_CRYPTO(EVP_PKEY_free);
    VORN_RESOLVE_CRYPTO(EVP_DigestVerifyInit);
    VORN_RESOLVE_CRYPTO(EVP_DigestVerify);
    VORN_RESOLVE_CRYPTO(BIO_new_mem_buf);
    VORN_RESOLVE_CRYPTO(BIO_free);
    VORN_RESOLVE_CRYPTO(PEM_X509_INFO_read_bio);
    VORN_RESOLVE_CRYPTO(X509_INFO_free);
    VORN_RESOLVE_CRYPTO(X509_up_ref);
    VORN_RESOLVE_CRYPTO(X509_free);
    VORN_RESOLVE_CRYPTO(X509_STORE_add_cert);
    VORN_RESOLVE_CRYPTO(OPENSSL_sk_num);
    VORN_RESOLVE_CRYPTO(OPENSSL_sk_value);
    VORN_RESOLVE_CRYPTO(OPENSSL_sk_pop_free);
#undef VORN_RESOLVE_CRYPTO
    // Reached only after every lookup has succeeded, so a caller never sees a partly filled table.
    return functions;
  }();
  return library;
}

}  // namespace Vorn::Platform::OpenSsl
