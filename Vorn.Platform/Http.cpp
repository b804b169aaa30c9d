#include "Vorn.Platform/Http.h"

#include <string>

#include "Vorn.Platform/Errors.h"

namespace Vorn::Platform {

bool IsSuccessStatusCode(int statusCode) noexcept { return statusCode >= 200 && statusCode <= 299; }

void EnsureSuccess(const IHttpResponse& response) {
  const int status = response.StatusCode();
  if (IsSuccessStatusCode(status)) return;
  throw HttpRequestException(
      "Response status code does not indicate success: " + std::to_string(status) + ".", status);
}

}  // namespace Vorn::Platform
