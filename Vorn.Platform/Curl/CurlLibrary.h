#pragma once

// libcurl, opened at the first use of HTTP rather than linked: its dependencies (TLS,
// Kerberos, LDAP, SASL, ...) are dozens of shared libraries whose loading and constructors
// would otherwise run before every start of the application, which never sends a request.
// The headers still give the types and constants; only the functions come from here.

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace Vorn::Platform::Curl {

// The functions of libcurl (and the one of libssl that its TLS contexts need) that the
// platform calls, resolved from the loaded libraries.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::SSL_CTX_get_cert_store) ssl_ctx_get_cert_store = nullptr;
};

// Opens `curlName` and `sslName` (kept open for the rest of the process) and resolves every
// function of the table; HttpRequestException naming the library or the function that is
// missing. Nothing is initialised.
CurlLibrary OpenCurlLibrary(const char* curlName, const char* sslName);

// The system's libcurl, opened and globally initialised once, at the first call; every later
// call returns the same table. A failure is thrown again on every call.
const CurlLibrary& Library();

}  // namespace Vorn::Platform::Curl
