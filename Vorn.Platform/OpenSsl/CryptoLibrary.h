#pragma once

// libcrypto, opened at the first hash, signature check or certificate rather than linked:
// its relocations alone cost a start of the launcher more than the rest of its own loading,
// and a plain launch needs none of it. The headers still give the types and constants; only
// the functions come from here.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace Vorn::Platform::OpenSsl {

// The functions of libcrypto that the platform calls, under their own names. The stack
// macros (sk_X509_INFO_num, ...) call OPENSSL_sk_* functions, which are here instead.
struct CryptoLibrary {
#define VORN_CRYPTO_FUNCTION(name) decltype(&::name) name = nullptr
  VORN_CRYPTO_FUNCTION(ERR_clear_error);
  VORN_CRYPTO_FUNCTION(ERR_peek_last_error);
  VORN_CRYPTO_FUNCTION(EVP_MD_fetch);
  VORN_CRYPTO_FUNCTION(EVP_MD_CTX_new);
  VORN_CRYPTO_FUNCTION(EVP_MD_CTX_free);
  VORN_CRYPTO_FUNCTION(EVP_DigestInit_ex2);
  VORN_CRYPTO_FUNCTION(EVP_DigestUpdate);
  VORN_CRYPTO_FUNCTION(EVP_DigestFinal_ex);
  VORN_CRYPTO_FUNCTION(EVP_PKEY_new_raw_public_key);
  VORN_CRYPTO_FUNCTION(EVP_PKEY_free);
  VORN_CRYPTO_FUNCTION(EVP_DigestVerifyInit);
  VORN_CRYPTO_FUNCTION(EVP_DigestVerify);
  VORN_CRYPTO_FUNCTION(BIO_new_mem_buf);
  VORN_CRYPTO_FUNCTION(BIO_free);
  VORN_CRYPTO_FUNCTION(PEM_X509_INFO_read_bio);
  VORN_CRYPTO_FUNCTION(X509_INFO_free);
  VORN_CRYPTO_FUNCTION(X509_up_ref);
  VORN_CRYPTO_FUNCTION(X509_free);
  VORN_CRYPTO_FUNCTION(X509_STORE_add_cert);
  VORN_CRYPTO_FUNCTION(OPENSSL_sk_num);
  VORN_CRYPTO_FUNCTION(OPENSSL_sk_value);
  VORN_CRYPTO_FUNCTION(OPENSSL_sk_pop_free);
#undef VORN_CRYPTO_FUNCTION
};

// libcrypto.so.3, opened once at the first call; CryptographicException naming the library or
// the function that is missing, thrown again on every call after a failure.
const CryptoLibrary& LibCrypto();

}  // namespace Vorn::Platform::OpenSsl
