/*
 * Maps each HealthResult to its enumerator's name for messages.
 */
#include "Vorn.Launcher/HealthResult.h"

namespace Vorn::Launcher {

std::string_view HealthResultName(HealthResult result) {
  switch (result) {
    case HealthResult::Healthy:
      return "Healthy";
    case HealthResult::ProcessExited:
      return "ProcessExited";
    case HealthResult::TimedOut:
      return "TimedOut";
  }
  // A value outside the enumeration falls through to "Unknown".
  return "Unknown";
}

}  // namespace Vorn::Launcher
