#pragma once

#include <map>
#include <string>
#include <vector>

namespace Vorn::Launcher {

// What to start: the executable, its arguments and the variables set over a copy of the
// launcher's own environment.
struct ProcessLaunch {
  std::string FileName;
  // Each element is passed as one argument.
  std::vector<std::string> Arguments;
  // Names compare exactly, as the operating system compares them.
  std::map<std::string, std::string> Environment;

  bool operator==(const ProcessLaunch&) const = default;
};

}  // namespace Vorn::Launcher
