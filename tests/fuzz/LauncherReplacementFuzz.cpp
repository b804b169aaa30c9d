// The launcher hand-off files of the transaction "tx-1" in the install root "install", whose
// active "launcher" component holds the staged executable. The first byte chooses the
// document the rest replaces (even: the authorization, odd: the retry marker); the other one
// stays the valid one a failed replacement leaves. Both are read by the rebuild of the
// deferred replacement's launch. An accepted document is written again by the launcher's own
// writer with what it held (the authorization only where its completion members are whole),
// must read back as that document (its paths made full paths, as the writer records them),
// and must rebuild the same launch.

#include <optional>
#include <string>

#include "Vorn.Launcher/LauncherReplacement.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Transaction/ComponentPointerStore.h"
#include "fuzz/FuzzSupport.h"

using namespace Vorn::Launcher;
using Vorn::Fuzzing::Expect;
namespace FileSystem = Vorn::Platform::FileSystem;
namespace Platform = Vorn::Platform;
namespace Core = Vorn::Update::Core;

namespace {

const TransactionId id = LauncherArguments::ValidateTransactionId("tx-1");
constexpr std::string_view launcherBytes = "new launcher";

std::string Sha256OfLauncher() {
  return LauncherReplacement::Hash(
      {reinterpret_cast<const std::uint8_t*>(launcherBytes.data()), launcherBytes.size()});
}

std::optional<std::string> FullPathOf(const std::optional<std::string>& path) {
  return path ? std::optional(FileSystem::GetFullPath(*path)) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static PhysicalLauncherFileSystem fileSystem;
  static const std::string source =
      FileSystem::GetFullPath("install/launcher/2.0.0/Vorn.Launcher.exe");
  static const std::string authorizationPath =
      LauncherReplacement::GetAuthorizationPath("install", id);
  static const std::string retryPath = LauncherReplacement::GetRetryPath("install", id);
  static const bool prepared = [] {
    const Core::ComponentPointerStore store("install");
    store.Activate(Core::ComponentMap{store.InstallRoot(),
                                      Core::ComponentDictionary({{"launcher", "launcher/2.0.0"}})});
    Vorn::Fuzzing::WriteInput(
        "install/launcher/2.0.0/Vorn.Launcher.exe",
        {reinterpret_cast<const std::uint8_t*>(launcherBytes.data()), launcherBytes.size()});
    return true;
  }();
  (void)prepared;

  const bool fuzzingRetry = (data[0] & 1) != 0;
  const std::span<const std::uint8_t> document{data + 1, size - 1};
  if (fuzzingRetry) {
    LauncherReplacement::Authorize("install", source, "install/Vorn.Launcher.exe", id,
                                   Sha256OfLauncher(), fileSystem, "user", "2.0.0");
    Vorn::Fuzzing::WriteInput(retryPath, document);
  } else {
    LauncherReplacement::MarkRetry("install", id, "IOException", fileSystem);
    Vorn::Fuzzing::WriteInput(authorizationPath, document);
  }

  std::optional<ProcessLaunch> launch;
  // A source or target that is no path at all (empty, or holding a NUL) fails where it is
  // made a full path, as an argument error; the launch logs any such failure and starts the
  // application anyway.
  if (!Vorn::Fuzzing::Accepts<Platform::JsonException, Platform::InvalidDataException,
                              Platform::CryptographicException, Platform::ArgumentException>([&] {
        launch = LauncherReplacement::BuildRetryLaunch("install", id, 4242, fileSystem);
      })) {
    return 0;
  }
  Vorn::Fuzzing::MustSucceed("writing the accepted document and rebuilding the launch", [&] {
    if (fuzzingRetry) {
      const auto retry = LauncherReplacement::ParseRetry(document);
      Expect(retry && retry->Cause, "an accepted retry marker has no cause");
      LauncherReplacement::MarkRetry("install", id, *retry->Cause, fileSystem);
      Expect(LauncherReplacement::ParseRetry(FileSystem::ReadAllBytes(retryPath)) == retry,
             "the written retry marker reads back changed");
    } else {
      const auto authorization = LauncherReplacement::ParseAuthorization(document);
      Expect(
          authorization && authorization->Source && authorization->Target && authorization->Sha256,
          "an accepted authorization lacks a member it was checked by");
      if (authorization->UserData.has_value() != authorization->TargetVersion.has_value() ||
          (authorization->TargetVersion &&
           Platform::Text::IsNullOrWhiteSpace(*authorization->TargetVersion))) {
        return;
      }
      LauncherReplacement::Authorize("install", *authorization->Source, *authorization->Target, id,
                                     *authorization->Sha256, fileSystem, authorization->UserData,
                                     authorization->TargetVersion);
      LauncherReplacementAuthorization expected = *authorization;
      expected.Source = FullPathOf(authorization->Source);
      expected.Target = FullPathOf(authorization->Target);
      expected.UserData = FullPathOf(authorization->UserData);
      Expect(LauncherReplacement::ParseAuthorization(FileSystem::ReadAllBytes(authorizationPath)) ==
                 expected,
             "the written authorization reads back changed");
    }
    const ProcessLaunch again =
        LauncherReplacement::BuildRetryLaunch("install", id, 4242, fileSystem);
    // The rewritten authorization records the user-data root as a full path.
    Expect(fuzzingRetry ? again == *launch : again.FileName == launch->FileName,
           "the written document rebuilds another launch");
  });
  return 0;
}
