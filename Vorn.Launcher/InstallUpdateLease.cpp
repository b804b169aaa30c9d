#include "Vorn.Launcher/InstallUpdateLease.h"

#include <string>

#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Launcher/UpdateAlreadyRunningException.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Update.Core/Paths/PathConfinement.h"

namespace Vorn::Launcher {

namespace {

namespace PathConfinement = Vorn::Update::Core::PathConfinement;

// A trailing '/' would make the kernel resolve a link at the last component.
std::string WithoutTrailingSeparator(std::string_view path) {
  return std::string(PathConfinement::WithoutTrailingSeparator(path));
}

bool EntryExists(const std::string& path) {
  return FileSystem::QueryAttributes(path).Status == FileSystem::AttributeStatus::Found;
}

}  // namespace

std::shared_ptr<InstallUpdateLease> InstallUpdateLease::Acquire(std::string_view installRoot) {
  const std::string root = WithoutTrailingSeparator(PathConfinement::FullInstallRoot(installRoot));
  const std::string updateDirectory = FileSystem::CombinePath(root, "update");
  // Creating directories through a link would fail with a less telling error, and would
  // create them in the link's target; existing entries are therefore checked first.
  if (EntryExists(root)) RejectReparsePoint(root);
  if (EntryExists(updateDirectory)) RejectReparsePoint(updateDirectory);
  FileSystem::CreateDirectories(updateDirectory);
  RejectReparsePoint(root);
  RejectReparsePoint(updateDirectory);

  const std::string lockPath = FileSystem::CombinePath(updateDirectory, "update.lock");
  if (EntryExists(lockPath)) RejectReparsePoint(lockPath);
  try {
    return std::make_shared<InstallUpdateLease>(
        Vorn::Platform::FileLock::AcquireExclusive(lockPath));
  } catch (const Vorn::Platform::FileLockedException&) {
    throw UpdateAlreadyRunningException(std::current_exception());
  }
}

void InstallUpdateLease::RejectReparsePoint(std::string_view path) {
  const std::string fullPath = WithoutTrailingSeparator(FileSystem::GetFullPath(path));
  if (FileSystem::GetAttributes(fullPath).IsReparsePoint()) {
    throw Vorn::Platform::InvalidDataException("The update lock path cannot be a reparse point.");
  }
}

}  // namespace Vorn::Launcher
