#pragma once

// The one place where a relative update path (a manifest file path, a component name, a
// version, a component root such as "app/main/1.4.0", an installed file's path) is judged
// and turned into a path on disk. Paths are split on '/' only: a name holding '\' is
// refused, never taken for a separator.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Update.Core/Paths/AttributeProvider.h"

namespace Vorn::Update::Core::SafeUpdatePath {

// The leaf names resolved inside a component version directory to locate it: the leaf is
// never created, opened or required to exist, and its text before the first '.' is empty,
// so it passes every segment rule.
enum class ProbeLeaf {
  App,       // the application's main directory
  Env,       // the directory named in a component's environment variable
  Process,   // where running processes of a component are looked for
  Pointer,   // validation of a pointer document's roots
  Scan,      // the directory the install scanner reads
  Index,     // the directory indexed for local copies
  Stage,     // a staged component root
  Journal,   // validation of a journal's roots
  Final,     // the final version directory of a planned component
  Rollback,  // a version directory removed by a rollback
  Prune,     // kept version directories and a component's own directory
};

struct ProbeLeafName {
  ProbeLeaf Leaf;
  std::string_view Name;
};

inline constexpr std::array<ProbeLeafName, 11> ProbeLeafNames = {{
    {ProbeLeaf::App, ".vorn-app-marker"},
    {ProbeLeaf::Env, ".vorn-env-marker"},
    {ProbeLeaf::Process, ".vorn-process-marker"},
    {ProbeLeaf::Pointer, ".vorn-pointer-marker"},
    {ProbeLeaf::Scan, ".vorn-scan-marker"},
    {ProbeLeaf::Index, ".vorn-index-marker"},
    {ProbeLeaf::Stage, ".vorn-stage-marker"},
    {ProbeLeaf::Journal, ".vorn-journal-marker"},
    {ProbeLeaf::Final, ".vorn-final-marker"},
    {ProbeLeaf::Rollback, ".vorn-rollback-marker"},
    {ProbeLeaf::Prune, ".vorn-prune-marker"},
}};

constexpr std::string_view NameOf(ProbeLeaf leaf) {
  for (const auto& entry : ProbeLeafNames) {
    if (entry.Leaf == leaf) return entry.Name;
  }
  return {};
}

// Membership of the three fixed name sets, each compared without regard to ASCII case.
// First segment of a manifest path or component root: "user-data", "settings", ...
bool IsProtectedRootName(std::string_view name) noexcept;
// The managed user-data file names and "user-data-schema.json".
bool IsProtectedFileName(std::string_view name) noexcept;
// "CON", "PRN", "AUX", "NUL", "COM1".."COM9", "LPT1".."LPT9".
bool IsReservedDeviceName(std::string_view name) noexcept;

// Judges a relative path and returns its segments. Absent, empty or white-space text, a
// '\', a leading '/' or a drive-letter prefix: "The update path is not relative.". A
// segment that is empty, "." or "..", ends with ' ' or '.', holds ':' or any invalid
// file-name character, whose text before its first '.' is a reserved device name, or (when
// `refuseProtectedFileNames`) is a protected file name: "The update path contains an unsafe
// segment.". The first failing check decides.
std::vector<std::string> ValidateRelativePath(std::optional<std::string_view> path,
                                              bool refuseProtectedFileNames);

// A relative path that will name something under the install root: the rules above with
// protected file names refused, and a first segment that is a protected root name refused
// with "The manifest path overlaps protected user data.".
void ValidateManifestPath(std::optional<std::string_view> path);

// The version segment of `root`, which must be `name`, '/' and one non-empty segment without
// '/' (compared exactly); anything else is an InvalidDataException with the caller's
// `failure`, since each document that maps names to roots reports it in its own words.
std::string_view ValidateComponentOwnership(std::string_view name, std::string_view root,
                                            std::string_view failure);

// The full path of `relativePath` inside the component root `componentRoot` under
// `installRoot`, after the path rules, the protected-name rules, confinement and a
// reparse-point check of the install root and of every existing part of the path down to
// the file. Nothing is created, opened or required to exist.
std::string ResolveComponentFile(std::optional<std::string_view> installRoot,
                                 std::optional<std::string_view> componentRoot,
                                 std::optional<std::string_view> relativePath,
                                 const AttributeProvider& provider = {});

// The directory of a component version: ResolveComponentFile with a probe leaf, without
// the leaf.
std::string ResolveComponentDirectory(std::optional<std::string_view> installRoot,
                                      std::optional<std::string_view> componentRoot, ProbeLeaf leaf,
                                      const AttributeProvider& provider = {});

// The full path `child` must lie strictly inside the full path `parent` (compared exactly),
// else "The update path escapes its allowed root.".
void EnsureChildPath(std::string_view parent, std::string_view child);

// RejectReparsePoint on `root` and then on every prefix of root + segments, down to the
// last; a missing prefix does not stop the walk.
void RejectExistingReparsePoints(std::string_view root, std::span<const std::string> segments,
                                 const AttributeProvider& provider = {});

// A reparse point at `path`: "Update paths cannot cross reparse points."; a missing path or
// directory on the way: accepted; denied access: "The update path could not be inspected
// safely." with the access failure as inner failure; any other failure propagates.
void RejectReparsePoint(std::string_view path, const AttributeProvider& provider = {});

}  // namespace Vorn::Update::Core::SafeUpdatePath
