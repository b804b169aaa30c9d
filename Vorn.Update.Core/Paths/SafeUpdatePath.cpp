/*
 * Applies the relative-path rules to every path a manifest or document names, resolves component
 * files below the install root, and refuses reparse points along the way. ValidateRelativePath is
 * the core check and returns the path's segments. ValidateManifestPath adds the protected-root
 * test on top of it. ResolveComponentFile chains both with full-path confinement and then walks
 * every prefix from the install root down, so a file is returned only after all of them have
 * passed.
 */
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"

#include <algorithm>

#include "Vorn.Update.Core/Common/PlatformNames.h"
#include "Vorn.Update.Core/Paths/ManagedUserDataFiles.h"
#include "Vorn.Update.Core/Paths/PathConfinement.h"

namespace Vorn::Update::Core::SafeUpdatePath {

namespace {

constexpr std::string_view NotRelative = "The update path is not relative.";
constexpr std::string_view UnsafeSegment = "The update path contains an unsafe segment.";

constexpr std::array<std::string_view, 10> ProtectedRootNames = {
    "user-data", "user_data", "userdata", "settings", "history",
    "histories", "memory",    "memories", "profile",  "profiles",
};

const std::vector<std::string>& ReservedDeviceNames() {
  static const std::vector<std::string> names = [] {
    // Four plain names plus COM1 to COM9 and LPT1 to LPT9, 22 names in all, built once.
    std::vector<std::string> built = {"CON", "PRN", "AUX", "NUL"};
    for (const std::string prefix : {"COM", "LPT"}) {
      for (char digit = '1'; digit <= '9'; ++digit) built.push_back(prefix + digit);
    }
    return built;
  }();
  return names;
}

template <typename Names>
bool ContainsIgnoreCase(const Names& names, std::string_view name) noexcept {
  return std::any_of(std::begin(names), std::end(names), [name](std::string_view member) {
    return Text::EqualsIgnoreCase(member, name);
  });
}

bool IsInvalidFileNameCharacter(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  // Control bytes below 0x20 are refused, as are the listed separators and wildcard characters.
  if (byte < 0x20) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '|':
    case ':':
    case '*':
    case '?':
    case '\\':
    case '/':
      return true;
    default:
      return false;
  }
}

bool IsRooted(std::string_view path) noexcept {
  // Besides a leading separator, a drive form such as "C:" counts as rooted.
  if (path.front() == '\\' || path.front() == '/') return true;
  return path.size() >= 2 && Text::IsAsciiLetter(path[0]) && path[1] == ':';
}

bool IsUnsafeSegment(std::string_view segment, bool refuseProtectedFileNames) {
  if (segment.empty() || segment == "." || segment == "..") return true;
  // A trailing space or dot is refused.
  if (segment.back() == ' ') return true;
  if (segment.back() == '.') return true;
  if (segment.find(':') != std::string_view::npos) return true;
  if (std::any_of(segment.begin(), segment.end(), IsInvalidFileNameCharacter)) return true;
  // Only the part before the first dot is matched, so "con.txt" and "Nul.json" are refused like
  // "CON".
  if (IsReservedDeviceName(segment.substr(0, segment.find('.')))) return true;
  return refuseProtectedFileNames && IsProtectedFileName(segment);
}

std::string JoinSegments(std::string_view base, std::span<const std::string> segments) {
  std::string joined(base);
  for (const auto& segment : segments) joined = FileSystem::CombinePath(joined, segment);
  return joined;
}

}  // namespace

bool IsProtectedRootName(std::string_view name) noexcept {
  return ContainsIgnoreCase(ProtectedRootNames, name);
}

bool IsProtectedFileName(std::string_view name) noexcept {
  // No update path may name a file that a user-data backup guards: an update that wrote one
  // would overwrite what the backup is meant to give back.
  return ContainsIgnoreCase(ManagedUserDataFiles::BackupFileNames, name);
}

bool IsReservedDeviceName(std::string_view name) noexcept {
  return ContainsIgnoreCase(ReservedDeviceNames(), name);
}

std::vector<std::string> ValidateRelativePath(std::optional<std::string_view> path,
                                              bool refuseProtectedFileNames) {
  // IsRooted's front() is reached only after the blank test has ruled out an empty path. A
  // backslash anywhere is refused outright, not just a leading one.
  if (!path || Text::IsNullOrWhiteSpace(*path) || path->find('\\') != std::string_view::npos ||
      path->front() == '/' || IsRooted(*path)) {
    throw InvalidDataException(std::string(NotRelative));
  }
  std::vector<std::string> segments;
  for (const std::string_view segment : Text::Split(*path, '/')) {
    if (IsUnsafeSegment(segment, refuseProtectedFileNames)) {
      throw InvalidDataException(std::string(UnsafeSegment));
    }
    segments.emplace_back(segment);
  }
  return segments;
}

void ValidateManifestPath(std::optional<std::string_view> path) {
  // The flag set to true also refuses the protected file names in any segment.
  const auto segments = ValidateRelativePath(path, true);
  // Only the first segment is matched against the protected root names.
  if (IsProtectedRootName(segments.front())) {
    throw InvalidDataException("The manifest path overlaps protected user data.");
  }
}

std::string_view ValidateComponentOwnership(std::string_view name, std::string_view root,
                                            std::string_view failure) {
  // With name "app/main" and root "app/main/1.4.0", version is 9 and the result is "1.4.0".
  // "app/mainx/1" fails the '/' test, "app/main/" fails on length, and "app/main/1/x" fails
  // because a further '/' follows.
  const std::size_t version = name.size() + 1;
  if (root.size() <= version || !root.starts_with(name) || root[name.size()] != '/' ||
      root.find('/', version) != std::string_view::npos) {
    throw InvalidDataException(std::string(failure));
  }
  return root.substr(version);
}

std::string ResolveComponentFile(std::optional<std::string_view> installRoot,
                                 std::optional<std::string_view> componentRoot,
                                 std::optional<std::string_view> relativePath,
                                 const AttributeProvider& provider) {
  if (!installRoot || Text::IsNullOrWhiteSpace(*installRoot)) {
    throw InvalidDataException("The install root is invalid.");
  }
  // The component root is not refused for protected file names, but its first segment is still
  // tested against the protected roots just below.
  const auto rootSegments = ValidateRelativePath(componentRoot, false);
  const auto fileSegments = ValidateRelativePath(relativePath, true);
  if (IsProtectedRootName(rootSegments.front())) {
    throw InvalidDataException("The component root overlaps protected user data.");
  }

  const std::string fullRoot = FileSystem::GetFullPath(*installRoot);
  const std::string componentDirectory =
      FileSystem::GetFullPath(JoinSegments(fullRoot, rootSegments));
  const std::string file = FileSystem::GetFullPath(JoinSegments(componentDirectory, fileSegments));
  // Two steps of confinement: the component directory must lie strictly inside the install root,
  // and the file strictly inside that directory.
  EnsureChildPath(fullRoot, componentDirectory);
  EnsureChildPath(componentDirectory, file);

  std::vector<std::string> segments = rootSegments;
  segments.insert(segments.end(), fileSegments.begin(), fileSegments.end());
  // Every prefix, from the install root down to the file, is probed.
  RejectExistingReparsePoints(fullRoot, segments, provider);
  return file;
}

std::string ResolveComponentDirectory(std::optional<std::string_view> installRoot,
                                      std::optional<std::string_view> componentRoot, ProbeLeaf leaf,
                                      const AttributeProvider& provider) {
  // The directory is derived from a resolved leaf file, so it passes the same confinement and
  // reparse checks as a file inside it.
  return FileSystem::GetDirectoryName(
      ResolveComponentFile(installRoot, componentRoot, NameOf(leaf), provider));
}

void EnsureChildPath(std::string_view parent, std::string_view child) {
  if (!PathConfinement::IsStrictlyInside(parent, child)) {
    throw InvalidDataException("The update path escapes its allowed root.");
  }
}

void RejectExistingReparsePoints(std::string_view root, std::span<const std::string> segments,
                                 const AttributeProvider& provider) {
  PathConfinement::ForEachPrefix(
      root, segments, [&](const std::string& path) { RejectReparsePoint(path, provider); });
}

void RejectReparsePoint(std::string_view path, const AttributeProvider& provider) {
  const std::string full = FileSystem::GetFullPath(path);
  bool reparsePoint = false;
  try {
    // A missing entry is not a reparse point. Denied access is turned into its own refusal below,
    // with the cause nested.
    reparsePoint = PathConfinement::IsExistingReparsePoint(full, ProviderOrDefault(provider));
  } catch (const Platform::UnauthorizedAccessException&) {
    throw InvalidDataException("The update path could not be inspected safely.",
                               std::current_exception());
  }
  if (reparsePoint) throw InvalidDataException("Update paths cannot cross reparse points.");
}

}  // namespace Vorn::Update::Core::SafeUpdatePath
