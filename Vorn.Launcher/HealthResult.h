/*
 * Declares the three outcomes of health supervision and the function that names them.
 */
#pragma once

#include <string_view>

namespace Vorn::Launcher {

enum class HealthResult {
  Healthy = 0,
  ProcessExited = 1,
  TimedOut = 2,
};

std::string_view HealthResultName(HealthResult result);

}  // namespace Vorn::Launcher
