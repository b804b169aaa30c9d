/*
 * Appends one timestamped, tab-separated line to the launcher log, creating the log's directory
 * first.
 */
#include "Vorn.Launcher/FileLauncherLog.h"

#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Platform/Clock.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher {

void FileLauncherLog::Write(std::string_view eventName, std::string_view detail) {
  const std::string directory = FileSystem::GetDirectoryName(path_);
  // A path with no directory part is refused before anything is created or written.
  if (directory.empty()) {
    throw Vorn::Platform::InvalidDataException("The launcher log path is invalid.");
  }
  FileSystem::CreateDirectories(directory);
  std::string line = Vorn::Platform::FormatRoundTrip(Vorn::Platform::UtcNow());
  line += '\t';
  line += eventName;
  line += '\t';
  line += detail;
  line += "\r\n";
  // The name and detail may hold bytes that are not UTF-8; the line is made valid UTF-8 before the
  // write.
  const std::string text = Vorn::Platform::Text::ToValidUtf8(line);
  // The whole line goes out in a single append.
  FileSystem::AppendToFile(
      path_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace Vorn::Launcher
