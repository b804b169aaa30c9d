#pragma once

#include <exception>
#include <string_view>

#include "Vorn.Platform/Errors.h"

namespace Vorn::Launcher {

// Another run holds the installation's update lease; the lock's own failure is the inner one.
class UpdateAlreadyRunningException : public Vorn::Platform::IOException {
 public:
  explicit UpdateAlreadyRunningException(std::exception_ptr inner);
  std::string_view Code() const noexcept override { return "UpdateAlreadyRunningException"; }
};

}  // namespace Vorn::Launcher
