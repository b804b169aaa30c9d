/*
 * Checks that FileLauncherLog's Write appends one line per call, made of a round-trip UTC stamp,
 * the category and the message joined by tabs and ended by CRLF. It also checks that a removed log
 * directory is made again on the next write, and that an unwritable or bare relative path throws.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "Support/TempDirectory.h"
#include "Vorn.Launcher/FileLauncherLog.h"
#include "Vorn.Platform/Errors.h"

using namespace Vorn::Launcher;
using Vorn::Testing::TempDirectory;

namespace {

// Compares the stamp position by position with the shape, where 'd' takes any digit and every
// other character must match exactly; a stamp with six fraction digits is 32 long and fails the
// size check first.
bool IsRoundTripUtc(const std::string& stamp) {
  // 2026-12-15T06:33:13.1234567+00:00
  if (stamp.size() != 33) return false;
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddd+00:00";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The cast to unsigned char keeps std::isdigit defined for bytes above 127.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(stamp[i]))
                        : stamp[i] != shape[i])
      return false;
  }
  return true;
}

}  // namespace

TEST(FileLauncherLog, AppendsTabSeparatedLinesAndRecreatesItsDirectory) {
  TempDirectory temp;
  const std::string path = temp / "update/launcher.log";
  FileLauncherLog log(path);
  log.Write("error", "UpdateAlreadyRunningException");
  log.Write("manifest", "version=1.2.3;channel=stable");

  const std::string text = Vorn::Testing::ReadFile(path);
  const auto first = text.find("\r\n");
  ASSERT_NE(first, std::string::npos);
  const std::string line = text.substr(0, first);
  EXPECT_TRUE(IsRoundTripUtc(line.substr(0, line.find('\t')))) << line;
  EXPECT_EQ(line.substr(line.find('\t')), "\terror\tUpdateAlreadyRunningException");
  EXPECT_TRUE(text.ends_with("\tmanifest\tversion=1.2.3;channel=stable\r\n")) << text;
  // The second CRLF must be the last two bytes, so the two writes produced exactly two lines.
  EXPECT_EQ(text.find("\r\n", first + 2) + 2, text.size());

  // Removing the whole directory after the log was built shows that Write makes it again, not only
  // the constructor.
  std::filesystem::remove_all(temp / "update");
  log.Write("error", "again");
  EXPECT_TRUE(Vorn::Testing::ReadFile(path).ends_with("\terror\tagain\r\n"));
}

TEST(FileLauncherLog, FailsWhenTheLogCannotBeWritten) {
  TempDirectory temp;
  Vorn::Testing::MakeDirectories(temp / "update/launcher.log");  // a directory in the file's place
  FileLauncherLog log(temp / "update/launcher.log");
  EXPECT_THROW(log.Write("error", "x"), Vorn::Platform::Exception);
  // A bare file name with no directory is refused with the narrower InvalidDataException, not the
  // general Exception of a failed write.
  EXPECT_THROW(FileLauncherLog("launcher.log").Write("error", "x"),
               Vorn::Platform::InvalidDataException);
}
