/*
 * Works out the disk space an update needs and checks it against what the volumes have free.
 * EnsureDiskSpace adds up the staging need (the required downloads plus the files of components
 * that are not reused) and the user-data backup need, each with its safety margin. It hands both
 * to EnsureVolumeCapacity, which merges needs that fall on one volume before asking the free-space
 * provider. EnsureUserDataDiskSpace runs the same check for the user-data volume alone. Every sum
 * uses checked addition.
 */
#include <algorithm>

#include "Vorn.Platform/CheckedArithmetic.h"
#include "Vorn.Platform/Volume.h"
#include "Vorn.Update.Core/Common/PlatformNames.h"
#include "Vorn.Update.Core/Transaction/UpdateTransaction.h"

// The disk-space budget of an update: what staging and the user-data backup need on their
// volumes, with the safety margin, against what the volumes have free.

namespace Vorn::Update::Core {

using Platform::CheckedAdd;

namespace {

constexpr std::int64_t MinimumSafetyMargin = 67'108'864;

}  // namespace

// ---------------------------------------------------------------------------------------
// Disk space

std::int64_t UpdateTransaction::GetSafetyMargin(std::int64_t bytes) {
  // Integer division, then the floor: 1,000,000,000 bytes give 100,000,000, while 200,000,000
  // bytes give 20,000,000 and so get the 67,108,864 floor.
  return std::max(bytes / 10, MinimumSafetyMargin);
}

void UpdateTransaction::EnsureDiskSpace(const UpdatePlan& plan, const ComponentRootMap& roots,
                                        const ReusedRoots& reused) const {
  std::int64_t stagedBytes = 0;
  for (const PlannedComponent& component : plan.Components) {
    // A reused component is used in place and adds nothing to staging; roots.at throws when a
    // component has no root.
    if (IsReused(reused, roots.at(component.Name).Text())) continue;
    for (const ReleaseFile& file : component.Files)
      stagedBytes = CheckedAdd(stagedBytes, file.Size);
  }
  // A download counts only when some component that is not reused needs its hash, so one serving
  // only reused components adds nothing.
  const IgnoreCaseSet required = RequiredDownloadHashes(plan, roots, reused);
  std::int64_t downloadBytes = 0;
  for (const PlannedDownload& download : plan.Downloads) {
    if (required.contains(download.Sha256))
      downloadBytes = CheckedAdd(downloadBytes, download.Size);
  }
  const std::int64_t staging = CheckedAdd(downloadBytes, stagedBytes);
  // Downloads and staged files are checked together against the staging root's volume.
  const std::int64_t stagingNeed = CheckedAdd(staging, GetSafetyMargin(staging));
  const std::int64_t userDataNeed = GetUserDataRequiredSpace();
  EnsureVolumeCapacity(
      {{layout_.StagingRoot(), stagingNeed}, {layout_.UserDataRoot(), userDataNeed}});
}

std::int64_t UpdateTransaction::GetUserDataRequiredSpace() const {
  const auto space = UserDataBackupStore::GetManagedDataSpace(layout_.UserDataRoot());
  // One copy of every managed file for the backup, and room for one more copy of the
  // largest while a restore writes it beside the original.
  const std::int64_t need = CheckedAdd(space.Total, space.Largest);
  // The margin is taken on the sum: Total 500 MB and Largest 100 MB give 600 MB plus 64 MiB.
  return CheckedAdd(need, GetSafetyMargin(need));
}

void UpdateTransaction::EnsureVolumeCapacity(
    const std::vector<std::pair<std::string, std::int64_t>>& needs) const {
  // One entry per volume, in the order first seen; the first path stands for the volume.
  struct VolumeNeed {
    std::string Identity;
    std::string Path;
    std::int64_t Bytes = 0;
  };
  std::vector<VolumeNeed> volumes;
  // Needs on one volume add up: staging 2 GB and user data 500 MB on the same volume become one
  // check of 2.5 GB.
  for (const auto& [path, bytes] : needs) {
    const std::optional<std::string> identity = getVolumeIdentity_(path);
    // A volume that cannot be named stops the check, because treating it as separate could let two
    // needs on one volume each pass alone.
    if (!identity || Text::IsNullOrWhiteSpace(*identity)) {
      throw IOException("The update volume identity could not be resolved.");
    }
    const auto found = std::find_if(volumes.begin(), volumes.end(), [&](const VolumeNeed& volume) {
      return Text::EqualsIgnoreCase(volume.Identity, *identity);
    });
    if (found == volumes.end()) {
      volumes.push_back(VolumeNeed{*identity, path, bytes});
    } else {
      found->Bytes = CheckedAdd(found->Bytes, bytes);
    }
  }
  for (const VolumeNeed& volume : volumes) {
    // Free space is asked once per volume, at the first path seen on it.
    const std::int64_t available = getAvailableSpace_(volume.Path);
    if (available < volume.Bytes) {
      throw IOException("Insufficient space on update volume '" + volume.Identity + "'. Required " +
                        Text::ToDecimal(volume.Bytes) + " bytes; available " +
                        Text::ToDecimal(available) + " bytes.");
    }
  }
}

void UpdateTransaction::EnsureUserDataDiskSpace() const {
  EnsureVolumeCapacity({{layout_.UserDataRoot(), GetUserDataRequiredSpace()}});
}

std::int64_t UpdateTransaction::GetAvailableSpace(const std::string& path) {
  return Platform::Volume::GetAvailableFreeSpace(FileSystem::GetFullPath(path));
}

std::optional<std::string> UpdateTransaction::GetVolumeIdentity(const std::string& path) {
  return Platform::Volume::GetVolumeIdentity(FileSystem::GetFullPath(path));
}

UpdateTransaction::IgnoreCaseSet UpdateTransaction::RequiredDownloadHashes(
    const UpdatePlan& plan, const ComponentRootMap& roots, const ReusedRoots& reused) {
  IgnoreCaseSet required;
  for (const PlannedComponent& component : plan.Components) {
    if (IsReused(reused, roots.at(component.Name).Text())) continue;
    for (const ReleaseFile& file : component.Files) required.insert(file.Sha256);
  }
  return required;
}

}  // namespace Vorn::Update::Core
