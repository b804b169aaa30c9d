#include "Vorn.Launcher/InstallUpdateLease.h"

#include <string>

#include "Vorn.Launcher/UpdateAlreadyRunningException.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher {

namespace FileSystem = Vorn::Platform::FileSystem;

namespace {

// A trailing '/' would make the kernel resolve a link at the last component.
std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool EntryExists(const std::string& path) {
  return FileSystem::QueryAttributes(path).Status == FileSystem::AttributeStatus::Found;
}

}  // namespace

std::shared_ptr<InstallUpdateLease> InstallUpdateLease::Acquire(std::string_view installRoot) {
  if (Vorn::Platform::Text::IsNullOrWhiteSpace(installRoot)) {
    throw Vorn::Platform::ArgumentException("The install root is required.", "installRoot");
  }
  const std::string root = WithoutTrailingSeparator(FileSystem::GetFullPath(installRoot));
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
