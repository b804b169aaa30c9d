#pragma once

#include <string>
#include <string_view>

namespace Vorn::Launcher::UpdateArea {

// The full path of `name` in the install root's "update" directory, where the launcher
// keeps every file of its own (the lock, the log, its state documents, the health files and
// the replacement hand-off).
std::string Path(std::string_view installRoot, std::string_view name);

}  // namespace Vorn::Launcher::UpdateArea
