#include "Vorn.Platform/Curl/CurlLibrary.h"

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Posix/SharedLibrary.h"

namespace Vorn::Platform::Curl {

namespace {

constexpr const char* kCurlName = "libcurl.so.4";
// The TLS library libcurl is built with on this platform; it is loaded already once libcurl
// is, so opening it again only finds it.
constexpr const char* kSslName = "libssl.so.3";

}  // namespace

CurlLibrary OpenCurlLibrary(const char* curlName, const char* sslName) {
  const Posix::SharedLibrary<HttpRequestException> curl("HTTP", curlName);
  const Posix::SharedLibrary<HttpRequestException> ssl("HTTP", sslName);
  CurlLibrary library;
#define VORN_RESOLVE_CURL(member) curl.Resolve("curl_" #member, library.member)
  VORN_RESOLVE_CURL(global_init);
  VORN_RESOLVE_CURL(easy_init);
  VORN_RESOLVE_CURL(easy_setopt);
  VORN_RESOLVE_CURL(easy_getinfo);
  VORN_RESOLVE_CURL(easy_pause);
  VORN_RESOLVE_CURL(easy_strerror);
  VORN_RESOLVE_CURL(easy_cleanup);
  VORN_RESOLVE_CURL(slist_append);
  VORN_RESOLVE_CURL(slist_free_all);
  VORN_RESOLVE_CURL(multi_init);
  VORN_RESOLVE_CURL(multi_setopt);
  VORN_RESOLVE_CURL(multi_add_handle);
  VORN_RESOLVE_CURL(multi_remove_handle);
  VORN_RESOLVE_CURL(multi_perform);
  VORN_RESOLVE_CURL(multi_poll);
  VORN_RESOLVE_CURL(multi_info_read);
  VORN_RESOLVE_CURL(multi_strerror);
  VORN_RESOLVE_CURL(multi_cleanup);
  VORN_RESOLVE_CURL(url);
  VORN_RESOLVE_CURL(url_set);
  VORN_RESOLVE_CURL(url_get);
  VORN_RESOLVE_CURL(url_cleanup);
  VORN_RESOLVE_CURL(free);
#undef VORN_RESOLVE_CURL
  ssl.Resolve("SSL_CTX_get_cert_store", library.ssl_ctx_get_cert_store);
  return library;
}

const CurlLibrary& Library() {
  // A static's initialisation that throws is tried again by the next caller, so a failed
  // load is reported to every request rather than only the first.
  static const CurlLibrary library = [] {
    CurlLibrary opened = OpenCurlLibrary(kCurlName, kSslName);
    if (opened.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpRequestException("The HTTP library could not be initialized.");
    }
    return opened;
  }();
  return library;
}

}  // namespace Vorn::Platform::Curl
