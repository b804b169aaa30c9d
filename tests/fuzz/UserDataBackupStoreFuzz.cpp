// The restore manifest of the backup "abc" in the user-data root "user". The input is its
// "restore-manifest.json"; an accepted manifest is written again by the store's own writer
// and the backup must open with the same entries.

#include <optional>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Update.Core/Paths/UpdateLayout.h"
#include "Vorn.Update.Core/UserData/UserDataBackupStore.h"
#include "fuzz/FuzzSupport.h"

using namespace Vorn::Update::Core;
using Vorn::Fuzzing::Expect;
using Vorn::Platform::InvalidDataException;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const UserDataBackupStore store;
  static const TransactionId id = UpdateLayout::ValidateTransactionId("abc");
  static const std::string directory = "user/update-backups/abc";
  static const std::string manifestPath =
      directory + "/" + std::string(UserDataBackupStore::ManifestFileName);
  Vorn::Fuzzing::WriteInput(manifestPath, {data, size});

  std::optional<std::vector<UserDataBackupEntry>> entries;
  if (!Vorn::Fuzzing::Accepts<InvalidDataException>(
          [&] { entries = store.Open("user", id).Entries(); })) {
    return 0;
  }
  Vorn::Fuzzing::MustSucceed("writing the accepted manifest and opening it again", [&] {
    Vorn::Fuzzing::RemoveIfPresent(manifestPath);
    UserDataBackupStore::WriteManifest(directory, *entries);
    Expect(store.Open("user", id).Entries() == *entries, "the backup opens with other entries");
  });
  return 0;
}
