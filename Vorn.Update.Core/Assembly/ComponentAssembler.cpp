#include "Vorn.Update.Core/Assembly/ComponentAssembler.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/HashingFile.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Common/Sha256Text.h"
#include "Vorn.Update.Core/Paths/ComponentRoot.h"
#include "Vorn.Update.Core/Paths/PathConfinement.h"
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"
#include "Vorn.Update.Core/Paths/TreeWalk.h"

namespace Vorn::Update::Core {

namespace {

namespace FileSystem = Platform::FileSystem;
namespace Text = Platform::Text;
using Platform::CancellationToken;
using Platform::InvalidDataException;

constexpr std::string_view SourceCrossesReparsePoint =
    "Installed component sources cannot cross reparse points.";
constexpr std::string_view ValidationCrossesReparsePoint =
    "Component validation cannot cross reparse points.";

// The manifest carries no file modes, yet installed programs must be runnable: a file whose
// content starts like an executable (an ELF image or a script with an interpreter line) is
// made executable, everything else is not.
constexpr std::uint32_t ExecutableFileMode = 0755;
constexpr std::uint32_t PlainFileMode = 0644;
constexpr std::uint32_t OwnerOnlyFileMode = 0600;
constexpr std::array<std::uint8_t, 4> ElfMagic = {0x7F, 'E', 'L', 'F'};
constexpr std::array<std::uint8_t, 2> InterpreterMagic = {'#', '!'};

std::uint32_t ModeForContent(std::span<const std::uint8_t> head) {
  const auto startsWith = [head](std::span<const std::uint8_t> magic) {
    return head.size() >= magic.size() && std::equal(magic.begin(), magic.end(), head.begin());
  };
  return startsWith(ElfMagic) || startsWith(InterpreterMagic) ? ExecutableFileMode : PlainFileMode;
}

std::string Join(std::string_view directory, std::string_view name) {
  std::string path(directory);
  path += '/';
  path += name;
  return path;
}

// The length is judged from the open descriptor, so a file of the wrong size is refused
// before a byte of it is read, and the length tested is the one of the file then hashed.
void CheckLength(std::int64_t length, const ReleaseFile& file) {
  if (length != file.Size) throw InvalidDataException("'" + file.Path + "' has an invalid size.");
}

void CheckDigest(const Platform::Crypto::Sha256Digest& digest, const ReleaseFile& file) {
  if (!Sha256Text::Matches(digest, file.Sha256)) {
    throw InvalidDataException("'" + file.Path + "' has an invalid SHA-256.");
  }
}

void VerifyAsync(const std::string& path, const ReleaseFile& file, const CancellationToken& token) {
  token.ThrowIfCancellationRequested();
  FileSystem::HashingFile input = FileSystem::HashingFile::Open(path);
  CheckLength(input.Size(), file);
  CheckDigest(input.HashToEnd(token), file);
}

// Whole component versions pass through here, so it reads in the hashing routine's large
// pieces like every other verification.
void VerifySynchronously(const std::string& path, const ReleaseFile& file) {
  VerifyAsync(path, file, CancellationToken::None());
}

// Walks from the file up to the version directory, so that no file is indexed through a
// link, whichever directory on the way it sits in. The version directory itself was checked
// when it was resolved.
void EnsureNoReparsePath(const std::string& versionDirectory, const std::string& filePath) {
  std::string path = filePath;
  while (path != versionDirectory) {
    if (FileSystem::GetAttributes(path).IsReparsePoint()) {
      throw InvalidDataException(std::string(SourceCrossesReparsePoint));
    }
    std::string parent = FileSystem::GetDirectoryName(path);
    if (parent.empty() || parent == path) {
      throw InvalidDataException("The installed source path is invalid.");
    }
    path = std::move(parent);
  }
}

std::string GetRelativePath(const PlannedComponent& component, const ComponentRoot& root,
                            const ReleaseFile& file) {
  const std::string& prefix = root.Text();
  if (file.Component != component.Name || file.Path.size() <= prefix.size() + 1 ||
      !file.Path.starts_with(prefix) || file.Path[prefix.size()] != '/') {
    throw InvalidDataException("A target file is outside its planned component version.");
  }
  return file.Path.substr(prefix.size() + 1);
}

// Copies the source to a new target and verifies the bytes as they pass: the digest is of
// exactly what was written, so the copy is checked without reading it back. The target's
// write-back starts at once; its fsync is left to `durability`.
void CopyAsync(const std::string& source, const std::string& target, const ReleaseFile& file,
               const CancellationToken& token, DurabilityBatch& durability) {
  token.ThrowIfCancellationRequested();
  FileSystem::HashingFile input = FileSystem::HashingFile::Open(source);
  CheckLength(input.Size(), file);
  // Declared after the source, so it is closed first on every path. Owner-only until the
  // copy gives it the mode its content calls for.
  FileSystem::File output = FileSystem::File::CreateExclusive(target, OwnerOnlyFileMode);
  const FileSystem::CopiedContent copied = FileSystem::CopyHashing(
      input, output, token,
      [](const FileSystem::FileAttributes&, std::span<const std::uint8_t> head) {
        return ModeForContent(head);
      });
  CheckLength(copied.Size, file);
  CheckDigest(copied.Sha256, file);
  output.StartWriteBack();
  output.Close();
  durability.AddFile(target);
}

// A link, at the root or at any entry, is refused and never followed.
void WalkValidatedFiles(const std::string& root, const TreeWalk::FileVisitor& visit,
                        const CancellationToken& token) {
  TreeWalk::Walk(root,
                 {.LinkMessage = ValidationCrossesReparsePoint,
                  .Attributes = {},
                  .SortNames = false,
                  .Token = token},
                 visit);
}

void CollectFiles(const std::string& root, IgnoreCaseMap<std::string>& files,
                  const CancellationToken& token) {
  WalkValidatedFiles(
      root,
      [&files](const TreeWalk::Entry& file) {
        if (!files.TryAdd(file.RelativePath, file.Path)) {
          throw InvalidDataException("The component contains duplicate paths.");
        }
      },
      token);
}

void ValidateCompleteAsync(const PlannedComponent& component, const ComponentRoot& root,
                           const std::string& stagedRoot, const CancellationToken& token) {
  std::set<std::string, Text::LessIgnoreCase> expected;
  for (const ReleaseFile& file : component.Files) {
    expected.insert(GetRelativePath(component, root, file));
  }
  std::vector<std::string> actual;
  WalkValidatedFiles(
      stagedRoot, [&actual](const TreeWalk::Entry& file) { actual.push_back(file.RelativePath); },
      token);
  if (actual.size() != expected.size() ||
      !std::all_of(actual.begin(), actual.end(),
                   [&expected](const std::string& path) { return expected.contains(path); })) {
    throw InvalidDataException("The staged component is incomplete or contains unexpected files.");
  }
  // Read back from the staging area: what activation will move into place is what is
  // checked, not what the copy believed it wrote.
  for (const ReleaseFile& file : component.Files) {
    token.ThrowIfCancellationRequested();
    VerifyAsync(Join(stagedRoot, GetRelativePath(component, root, file)), file, token);
  }
}

using ValidationFile = std::pair<std::string, const ReleaseFile*>;

std::vector<ValidationFile> GetValidationFiles(const PlannedComponent& component,
                                               std::string_view root,
                                               const CancellationToken& token) {
  token.ThrowIfCancellationRequested();
  const std::string fullRoot(
      PathConfinement::WithoutTrailingSeparator(FileSystem::GetFullPath(root)));
  // A link at the root is neither missing nor a directory: the walk refuses it as a link.
  const auto attributes = FileSystem::FindAttributes(fullRoot);
  if (!attributes || (!attributes->IsDirectory() && !attributes->IsReparsePoint())) {
    throw InvalidDataException("The component root is missing.");
  }
  IgnoreCaseMap<std::string> actual;
  CollectFiles(fullRoot, actual, token);

  IgnoreCaseMap<const ReleaseFile*> expected;
  // The component's name and version are judged only when it has a file to place.
  if (!component.Files.empty()) {
    const ComponentRoot componentRoot = ComponentRoot::Of(component.Name, component.Version);
    for (const ReleaseFile& file : component.Files) {
      std::string relativePath = GetRelativePath(component, componentRoot, file);
      if (!expected.TryAdd(relativePath, &file)) {
        // A verified release never lists one path twice; a plan that does is not one.
        throw Platform::ArgumentException(
            "The component lists the path '" + relativePath + "' more than once.", "component");
      }
    }
  }
  if (actual.size() != expected.size() ||
      !std::all_of(actual.begin(), actual.end(),
                   [&expected](const auto& entry) { return expected.Contains(entry.first); })) {
    throw InvalidDataException("The component is incomplete or contains unexpected files.");
  }

  std::vector<ValidationFile> pairs;
  pairs.reserve(expected.size());
  for (const auto& [relativePath, file] : expected)
    pairs.emplace_back(*actual.Find(relativePath), file);
  return pairs;
}

bool IsPartOfPlan(const PlannedComponent& component, const UpdatePlan& plan) {
  return std::any_of(plan.Components.begin(), plan.Components.end(),
                     [&component](const PlannedComponent& planned) {
                       return planned.Name == component.Name &&
                              planned.Version == component.Version;
                     });
}

// The journal records the assembly as done once the batch is flushed, and activation moves
// these directories into place: their entries must survive a power cut, not only a kill.
// Every directory that received a new entry goes to the batch: the staged tree itself, and
// the directories from the staged root up to the staged "components" directory.
void AddStagedDirectories(const std::string& stagedComponents, const std::string& stagedRoot,
                          const std::vector<std::string>& targets, DurabilityBatch& durability) {
  std::set<std::string> directories;
  const auto addUpTo = [&directories](std::string directory, const std::string& last) {
    for (;;) {
      directories.insert(directory);
      if (directory == last) return;
      std::string parent = FileSystem::GetDirectoryName(directory);
      // The paths were confined below `last` when they were resolved.
      if (parent.empty() || parent == directory) return;
      directory = std::move(parent);
    }
  };
  addUpTo(stagedRoot, stagedComponents);
  for (const std::string& target : targets) {
    addUpTo(FileSystem::GetDirectoryName(target), stagedRoot);
  }
  for (const std::string& directory : directories) durability.AddDirectory(directory);
}

}  // namespace

ComponentAssembler::ComponentAssembler(const UpdateLayout& layout,
                                       const TransactionId& transactionId,
                                       const ComponentMap& current)
    : layout_(layout), transactionId_(transactionId), current_(current) {
  if (FileSystem::GetFullPath(current_.InstallRoot) != layout_.InstallRoot()) {
    throw InvalidDataException("The current component map belongs to another install root.");
  }
}

void ComponentAssembler::AssembleAsync(const PlannedComponent& component, const UpdatePlan& plan,
                                       const CancellationToken& token,
                                       DurabilityBatch* durability) {
  if (!IsPartOfPlan(component, plan)) {
    throw InvalidDataException("The component is not part of this update plan.");
  }
  const ComponentRoot relativeRoot = ComponentRoot::Of(component.Name, component.Version);
  const std::string stagedRoot = layout_.GetStagedComponentRoot(transactionId_, relativeRoot);
  // A staged root left by an earlier attempt is never trusted, whatever it holds; the
  // deletion does nothing when there is none.
  layout_.DeleteStagedComponent(transactionId_, relativeRoot);
  FileSystem::CreateDirectories(stagedRoot);

  try {
    const std::string stagedComponents =
        FileSystem::CombinePath(layout_.GetTransactionRoot(transactionId_), "components");
    DurabilityBatch own;
    DurabilityBatch& batch = durability != nullptr ? *durability : own;
    std::vector<std::string> targets;
    targets.reserve(component.Files.size());
    for (const ReleaseFile& file : component.Files) {
      token.ThrowIfCancellationRequested();
      const std::string relativePath = GetRelativePath(component, relativeRoot, file);
      const std::string source = FindSourceAsync(file, token);
      std::string target = SafeUpdatePath::ResolveComponentFile(
          stagedComponents, relativeRoot.Text(), relativePath, layout_.Attributes());
      FileSystem::CreateDirectories(FileSystem::GetDirectoryName(target));
      CopyAsync(source, target, file, token, batch);
      targets.push_back(std::move(target));
    }
    ValidateCompleteAsync(component, relativeRoot, stagedRoot, token);
    AddStagedDirectories(stagedComponents, stagedRoot, targets, batch);
    if (durability == nullptr) own.Flush();
  } catch (...) {
    // A half-built version must never be mistaken for a finished one later.
    layout_.DeleteStagedComponent(transactionId_, relativeRoot);
    throw;
  }
}

void ComponentAssembler::ValidateComponentRoot(const PlannedComponent& component,
                                               std::string_view root) {
  for (const auto& [path, file] : GetValidationFiles(component, root, CancellationToken::None())) {
    VerifySynchronously(path, *file);
  }
}

void ComponentAssembler::ValidateComponentRootAsync(const PlannedComponent& component,
                                                    std::string_view root,
                                                    const CancellationToken& token) {
  for (const auto& [path, file] : GetValidationFiles(component, root, token)) {
    VerifyAsync(path, *file, token);
  }
}

std::string ComponentAssembler::FindSourceAsync(const ReleaseFile& file,
                                                const CancellationToken& token) {
  std::string download = layout_.GetDownloadPath(transactionId_, file.Sha256);
  // Whatever is there (a link, a directory) is handed to the verification, which refuses it:
  // an unusable download fails the assembly instead of being passed over.
  if (FileSystem::FindAttributes(download)) {
    VerifyAsync(download, file, token);
    return download;
  }
  if (!localIndex_) localIndex_ = BuildLocalIndexAsync(token);
  if (const std::string* installed = localIndex_->Find(file.Sha256)) return *installed;
  throw InvalidDataException("No verified source is available for '" + file.Path + "'.");
}

ComponentAssembler::LocalIndex ComponentAssembler::BuildLocalIndexAsync(
    const CancellationToken& token) const {
  LocalIndex index;
  std::set<std::string, Text::LessIgnoreCase> seenRoots;

  // Depth first in listing order. A link is refused where it is met, before it could be
  // followed or opened; the walk up from each file repeats that check for every directory
  // between the file and its version directory.
  const auto indexDirectory = [&](const std::string& versionDirectory) {
    TreeWalk::Walk(versionDirectory,
                   {.LinkMessage = SourceCrossesReparsePoint,
                    .Attributes = {},
                    .SortNames = false,
                    .Token = token},
                   [&](const TreeWalk::Entry& file) {
                     EnsureNoReparsePath(versionDirectory, file.Path);
                     // Judged from lstat, so that a FIFO is never opened at all.
                     if (!file.Attributes.IsRegularFile()) {
                       FileSystem::ThrowNotRegularFile(file.Path);
                     }
                     const FileSystem::FileDigest digest = FileSystem::HashFile(file.Path, token);
                     index.TryAdd(Text::ToHexLower(digest.Sha256), file.Path);
                   });
  };

  for (const auto& [name, root] : current_.Components) {
    if (!seenRoots.insert(root).second) continue;
    const std::string versionDirectory = SafeUpdatePath::ResolveComponentDirectory(
        layout_.InstallRoot(), root, SafeUpdatePath::ProbeLeaf::Index, layout_.Attributes());
    const auto attributes = FileSystem::FindAttributes(versionDirectory);
    if (!attributes || !attributes->IsDirectory()) continue;
    indexDirectory(versionDirectory);
  }
  return index;
}

}  // namespace Vorn::Update::Core
