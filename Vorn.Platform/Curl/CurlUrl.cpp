#include <memory>
#include <string>

#include "Vorn.Platform/Curl/CurlLibrary.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Http.h"

namespace Vorn::Platform {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { Curl::Library().url_cleanup(url); }
};

}  // namespace

std::string ResolveUrl(std::string_view base, std::string_view reference) {
  const Curl::CurlLibrary& curl = Curl::Library();
  const std::unique_ptr<CURLU, UrlDeleter> url(curl.url());
  if (!url) throw HttpRequestException("The address could not be resolved.");
  // Schemes other than http and https are still parsed; what may be fetched is the client's
  // decision, not the parser's.
  const std::string baseText(base);
  if (curl.url_set(url.get(), CURLUPART_URL, baseText.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    throw FormatException("The base address '" + baseText + "' is not a valid URL.");
  }
  // With a URL in the handle, a second one is read as a reference relative to it.
  const std::string referenceText(reference);
  if (curl.url_set(url.get(), CURLUPART_URL, referenceText.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    throw FormatException("The address '" + referenceText + "' is not a valid URI reference.");
  }
  char* text = nullptr;
  if (curl.url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) {
    throw FormatException("The address '" + referenceText + "' could not be resolved.");
  }
  std::string target(text);
  curl.free(text);
  return target;
}

}  // namespace Vorn::Platform
