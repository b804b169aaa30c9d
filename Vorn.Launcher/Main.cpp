/*
 * Passes the arguments after the program name (none when argc is 0) to Program::Main.
 */
#include <string>
#include <vector>

#include "Vorn.Launcher/Program.h"
#include "Vorn.Platform/Startup.h"

int main(int argc, char** argv) {
  Vorn::Platform::InitializeProcess(argc, argv);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return Vorn::Launcher::Program::Main(arguments);
}
