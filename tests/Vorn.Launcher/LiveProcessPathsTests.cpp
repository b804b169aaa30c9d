/*
 * Checks that LiveProcessPaths::Capture reports a running executable by its absolute,
 * link-resolved path, whether the fake Electron was installed under a real install root or under
 * one reached through a symbolic link. Each case builds a fresh temporary tree and installs the
 * fake executable. It first checks that the resolved path is absent. It then starts the process
 * with a record variable and waits for the record, and expects the path to be present and every
 * captured path to be absolute. After termination it expects the path to be gone again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>

#include "FakeElectron/FakeElectronRecord.h"
#include "Support/TempDirectory.h"
#include "Vorn.Launcher/LiveProcessPaths.h"
#include "Vorn.Launcher/SystemProcessRunner.h"

using namespace Vorn::Launcher;
using Vorn::Testing::TempDirectory;

namespace {

// realpath resolves every link and "..", and fills the buffer only on success; a missing file
// gives an empty string, which the caller rejects with ASSERT_FALSE.
std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

}  // namespace

TEST(LiveProcessPaths, SeesTheRunningApplicationAlsoUnderALinkedDirectory) {
  struct Case {
    std::string name;
    std::string installRoot;  // relative to the temporary directory
  } cases[] = {
      {"plain install root", "real/install"},
      {"install root below a linked directory", "linked/install"},
  };
  for (const auto& c : cases) {
    TempDirectory temp;
    Vorn::Testing::MakeDirectories(temp / "real");
    Vorn::Testing::MakeSymlink(temp / "real", temp / "linked");
    // In the linked case the executable is installed through temp/linked/install, yet the path
    // looked for below is always the temp/real/install form.
    const std::string executable = temp / c.installRoot + "/runtime/electron/1/electron.exe";
    Vorn::Testing::InstallFakeElectron(VORN_FAKE_ELECTRON, executable);
    const std::string appDirectory = temp / c.installRoot + "/app/main/1";
    Vorn::Testing::WriteFakeElectronBehaviour(appDirectory, {"lifetime stay"});
    // The kernel reports the executable with every link resolved.
    const std::string running = Resolved(temp / "real/install/runtime/electron/1/electron.exe");
    ASSERT_FALSE(running.empty());
    // Nothing from this fresh tree runs yet, so a present path here would let the later check pass
    // without the process ever being seen.
    EXPECT_FALSE(LiveProcessPaths::Capture().contains(running)) << c.name;

    SystemProcessRunner runner;
    auto process = runner.Start(
        ProcessLaunch{executable,
                      {appDirectory},
                      {{Vorn::Testing::FakeElectronProtocol::RecordVariable, temp / "record"}}});
    // The record file appears only once the process runs, so waiting for it keeps the capture
    // below from racing the start.
    ASSERT_TRUE(Vorn::Testing::WaitForFakeElectronRecord(temp / "record")) << c.name;
    const LiveProcessPathSet paths = LiveProcessPaths::Capture();
    EXPECT_TRUE(paths.contains(running)) << c.name;
    // Every entry must be absolute, never relative to the launcher's working directory.
    for (const auto& path : paths) EXPECT_EQ(path.front(), '/') << path;

    process->TerminateAsync(
        Vorn::Platform::CancellationToken::None().WithTimeout(std::chrono::seconds(20)));
    // The path must have left the set once TerminateAsync returns, with the wait bounded by the
    // twenty-second timeout token.
    EXPECT_FALSE(LiveProcessPaths::Capture().contains(running)) << c.name;
  }
}
