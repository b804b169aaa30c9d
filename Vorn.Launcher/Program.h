#pragma once

#include <string>
#include <vector>

#include "Vorn.Platform/Console.h"

namespace Vorn::Launcher::Program {

// The executable's entry: parses the command line, builds the run's services, runs
// the one command and returns the process exit code (0 success, 1 a reported
// failure, 2 an invalid command line).
int Main(const std::vector<std::string>& arguments);

// The same over a given event channel.
int Main(const std::vector<std::string>& arguments, Vorn::Platform::ITextWriter& output);

}  // namespace Vorn::Launcher::Program
