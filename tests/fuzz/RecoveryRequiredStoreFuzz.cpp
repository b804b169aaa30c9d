// The recovery-required marker "abc.json" of the install root "install", read by a cold
// recovery over a valid "current.json". An accepted marker is written again by the store's
// own writer with what it held, must read back as that document (its user-data root made a
// full path, as the writer records it), and must recover again with the same roots.

#include <optional>

#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Launcher/RecoveryRequiredStore.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Update.Core/Transaction/ComponentPointerStore.h"
#include "fuzz/FuzzSupport.h"

using namespace Vorn::Launcher;
using Vorn::Fuzzing::Expect;
namespace FileSystem = Vorn::Platform::FileSystem;
namespace Core = Vorn::Update::Core;

namespace {

const TransactionId id = LauncherArguments::ValidateTransactionId("abc");

// The roots each recovery was called with.
std::optional<std::string> Recover(PhysicalLauncherFileSystem& fileSystem) {
  std::optional<std::string> userData;
  const ColdRecoveryResult result = RecoveryRequiredStore::RecoverColdStart(
      "install", {}, fileSystem,
      [&](const std::string& installRoot, const std::string& userDataRoot) {
        Expect(installRoot == FileSystem::GetFullPath("install"), "recovered another root");
        userData = userDataRoot;
      });
  Expect((result == ColdRecoveryResult::Completed) == userData.has_value(),
         "the recovery result and the callback disagree");
  return userData;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static PhysicalLauncherFileSystem fileSystem;
  static const std::string marker = RecoveryRequiredStore::GetMarkerPath("install", id);
  static const bool prepared = [] {
    const Core::ComponentPointerStore store("install");
    store.Activate(Core::ComponentMap{store.InstallRoot(),
                                      Core::ComponentDictionary({{"app/main", "app/main/1.0.0"}})});
    return true;
  }();
  (void)prepared;
  Vorn::Fuzzing::WriteInput(marker, {data, size});

  std::optional<std::string> userData;
  if (!Vorn::Fuzzing::Accepts<Vorn::Platform::InvalidDataException,
                              Vorn::Platform::CryptographicException,
                              Vorn::Platform::JsonException>(
          [&] { userData = Recover(fileSystem); })) {
    return 0;
  }
  Vorn::Fuzzing::MustSucceed("writing the accepted marker and recovering again", [&] {
    Expect(userData.has_value(), "a marker over a live-free install root was left pending");
    Expect(FileSystem::QueryAttributes(marker).Status != FileSystem::AttributeStatus::Found,
           "the recovered marker was kept");
    const RecoveryRequiredDocument document = RecoveryRequiredStore::Parse({data, size});
    RecoveryRequiredStore::Write("install", *document.UserDataRoot,
                                 LauncherArguments::ValidateTransactionId(*document.TransactionId),
                                 *document.ProductVersion, *document.Causes, fileSystem);
    RecoveryRequiredDocument expected = document;
    expected.UserDataRoot = FileSystem::GetFullPath(*document.UserDataRoot);
    Expect(RecoveryRequiredStore::Parse(FileSystem::ReadAllBytes(marker)) == expected,
           "the written marker reads back changed");
    Expect(Recover(fileSystem) == userData, "the written marker recovers another user-data root");
  });
  return 0;
}
