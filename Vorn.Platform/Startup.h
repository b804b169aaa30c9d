#pragma once

#include <optional>
#include <string>

namespace Vorn::Platform {

// Called first thing in main, before anything opens a descriptor: standard input,
// output and error that the process was started without are reopened on /dev/null
// (so no file we open later lands on descriptor 1 and receives events), SIGPIPE is
// ignored (a reader that quits must not kill us), and argv[0] is remembered.
void InitializeProcess(int argc, char** argv);

// The full path of the running executable. argv[0] made absolute lexically when it
// names this same file (same device and inode as /proc/self/exe), else the kernel's
// resolved path: an executable under a linked directory must keep the path it was
// started by, or it would stop matching the paths written beside it. Absent when
// neither can be told.
std::optional<std::string> ExecutablePath();

int CurrentProcessId();

}  // namespace Vorn::Platform
