#include "Vorn.Platform/Curl/CurlLibrary.h"

#include <dlfcn.h>

#include <string>

#include "Vorn.Platform/Errors.h"

namespace Vorn::Platform::Curl {

namespace {

constexpr const char* kCurlName = "libcurl.so.4";
// The TLS library libcurl is built with on this platform; it is loaded already once libcurl
// is, so opening it again only finds it.
constexpr const char* kSslName = "libssl.so.3";

std::string LoadError() {
  const char* error = ::dlerror();
  return error != nullptr ? std::string(error) : std::string("unknown error");
}

void* Open(const char* name) {
  // RTLD_LOCAL keeps libcurl's symbols out of the global scope, where they could bind a
  // later library's references by accident; RTLD_NOW finds a missing symbol here, not
  // at the first call.
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw HttpRequestException("The HTTP library " + std::string(name) +
                               " could not be loaded (" + LoadError() + ").");
  }
  return handle;
}

template <class Function>
void Resolve(void* handle, const char* library, const char* name, Function& target) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    throw HttpRequestException("The HTTP library " + std::string(library) +
                               " lacks the function " + name + ".");
  }
  target = reinterpret_cast<Function>(symbol);
}

}  // namespace

CurlLibrary OpenCurlLibrary(const char* curlName, const char* sslName) {
  void* curl = Open(curlName);
  void* ssl = Open(sslName);
  CurlLibrary library;
#define VORN_RESOLVE_CURL(member) Resolve(curl, curlName, "curl_" #member, library.member)
  VORN_RESOLVE_CURL(global_init);
  VORN_RESOLVE_CURL(easy_init);
  VORN_RESOLVE_CURL(easy_setopt);
  VORN_RESOLVE_CURL(easy_getinfo);
  VORN_RESOLVE_CURL(easy_pause);
  VORN_RESOLVE_CURL(easy_strerror);
  VORN_RESOLVE_CURL(easy_cleanup);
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
  Resolve(ssl, sslName, "SSL_CTX_get_cert_store", library.ssl_ctx_get_cert_store);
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
