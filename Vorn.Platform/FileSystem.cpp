/*
 * Every mutating call here and in the system part goes through Notify, which reads the two
 * observer slots that the Set functions replace. The atomic write strings the pieces together: a
 * full path, its directory created if asked, a random temporary name beside the target, then a
 * guarded write, sync, close and rename.
 */
#include "Vorn.Platform/FileSystem.h"

// The portable part of the file system: lexical paths, the creation of a directory with its
// parents, the atomic replacement of a file and the observers of mutations. The system calls
// are in Posix/FileSystem.cpp.

#include <cerrno>
#include <utility>

#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystemInternal.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Platform::FileSystem {

namespace {

// A function-local static, created at first use; SetMutationObserver and Notify both go through
// this one slot.
MutationObserver& Observer() {
  static MutationObserver observer;
  return observer;
}

RenameObserver& RenameObserverSlot() {
  static RenameObserver observer;
  return observer;
}

// 16 random bytes written as hex give the digit run of a temporary name, which TemporaryFileStem
// checks to be 32 lower-case digits.
std::string RandomHex() { return Text::ToHexLower(Crypto::RandomBytes(16)); }

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

[[noreturn]] void ThrowNoDirectory(const AtomicWriteOptions& options) {
  if (options.NoDirectoryKind == InvalidPathKind::Argument) {
    if (options.NoDirectoryParameter.empty()) throw ArgumentException(options.NoDirectoryMessage);
    throw ArgumentException(options.NoDirectoryMessage, options.NoDirectoryParameter);
  }
  throw InvalidDataException(options.NoDirectoryMessage);
}
}  // namespace

namespace Internal {

// Nothing happens when no observer is installed; an observer that throws propagates out of Notify
// to its caller.
void Notify(Mutation mutation, std::string_view path) {
  if (const auto& observer = Observer()) observer(mutation, path);
}

// The mutation observer sees the rename first, then the rename observer gets both ends.
void NotifyRename(std::string_view from, std::string_view to) {
  Notify(Mutation::Rename, from);
  if (const auto& observer = RenameObserverSlot()) observer(from, to);
}

}  // namespace Internal

using Internal::Notify;

// ---------------------------------------------------------------------------------------
// Lexical paths

std::string GetFullPath(std::string_view path) {
  // For the working directory "/home/u" and "a/../b/", the segments of "/home/u/a/../b/" reduce to
  // home, u, b, giving "/home/u/b/". A ".." at the root pops nothing, so "/.." gives "/".
  if (path.empty()) throw ArgumentException("The path is empty.", "path");
  if (path.find('\0') != std::string_view::npos) {
    throw ArgumentException("The path contains a null character.", "path");
  }
  std::string absolute;
  if (!IsPathFullyQualified(path)) {
    absolute = Internal::CurrentDirectory();
    absolute += '/';
  }
  absolute += path;

  std::vector<std::string_view> segments;
  for (const std::string_view segment : Text::Split(absolute, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string full;
  for (const auto segment : segments) {
    full += '/';
    full += segment;
  }
  // Returned before the trailing '/' is added, so the root never becomes "//".
  if (full.empty()) return "/";
  if (path.back() == '/') full += '/';
  return full;
}

bool IsPathFullyQualified(std::string_view path) noexcept {
  return !path.empty() && path.front() == '/';
}

std::string GetDirectoryName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  // "/" has no parent; for "/a" the parent is the root itself.
  if (path.find_first_not_of('/') == std::string_view::npos) return {};
  // "/a/b/" has its last slash at 4 and its last non-slash before it at 3, giving "/a/b"; for "/a"
  // no non-slash precedes the slash, giving "/".
  const auto end = path.find_last_not_of('/', slash);
  if (end == std::string_view::npos) return "/";
  return std::string(path.substr(0, end + 1));
}

std::string GetFileName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string CombinePath(std::string_view first, std::string_view second) {
  // ("/a", "b") gives "/a/b", ("/a/", "b") gives "/a/b" and ("/a", "/c") gives "/c".
  if (second.empty()) return std::string(first);
  if (first.empty() || IsPathFullyQualified(second)) return std::string(second);
  std::string joined(first);
  if (joined.back() != '/') joined += '/';
  joined += second;
  return joined;
}

// ---------------------------------------------------------------------------------------
// Whole files and directories

void ThrowNotRegularFile(std::string_view path) {
  throw IOException("The file is not a regular file: '" + std::string(path) + "'.");
}

std::vector<std::uint8_t> ReadAllBytes(std::string_view path) {
  File file = File::OpenForRead(path);
  std::vector<std::uint8_t> bytes;
  // The size only reserves capacity; reading goes on until Read returns 0.
  const auto size = file.Size();
  if (size > 0) bytes.reserve(static_cast<std::size_t>(size));
  std::uint8_t buffer[4096];
  for (;;) {
    const std::size_t count = file.Read(buffer);
    if (count == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
  return bytes;
}

void AppendToFile(std::string_view path, std::string_view text) {
  AppendToFile(path, AsBytes(text));
}

void CreateDirectories(std::string_view path, std::uint32_t mode) {
  const std::string full = GetFullPath(path);
  // Walk up to the deepest entry that exists, remembering what is missing below it.
  std::vector<std::string> missing;
  std::string current = full;
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  for (;;) {
    const Internal::EntryProbe probe = Internal::ProbeEntry(current);
    if (probe.Error == 0) {
      // An existing entry that is not a directory is reported as EEXIST on that path.
      if (!probe.IsDirectory) ThrowSystemError(EEXIST, current);
      break;
    }
    if (probe.Error != ENOENT) ThrowSystemError(probe.Error, current);
    missing.push_back(current);
    current = GetDirectoryName(current);
    if (current.empty()) break;  // unreachable: "/" always exists
  }
  // Created from the shallowest missing level down to the path, so each parent exists before its
  // child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) CreateDirectory(*it, mode);
}

// ---------------------------------------------------------------------------------------
// Atomic replacement

std::string TemporaryFileName(const TemporaryNameRule& rule, std::string_view fileName,
                              std::string_view randomHex) {
  // With no stem and ".tmp" as suffix, "data.json" gives ".data.json.<32 hex digits>.tmp".
  std::string name = ".";
  name += rule.Stem ? std::string_view(*rule.Stem) : fileName;
  name += '.';
  name += randomHex;
  name += rule.Suffix;
  return name;
}

std::optional<std::string_view> TemporaryFileStem(std::string_view name, std::string_view suffix) {
  constexpr std::size_t HexLength = 32;
  if (!name.starts_with('.') || !name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  // "." + at least one character of stem + "." + the hex digits.
  if (name.size() < HexLength + 3) return std::nullopt;
  const std::string_view hex = name.substr(name.size() - HexLength);
  if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  name.remove_suffix(HexLength);
  if (!name.ends_with('.')) return std::nullopt;
  name.remove_suffix(1);
  return name.substr(1);
}

void WriteAllBytesAtomic(std::string_view path, std::span<const std::uint8_t> bytes,
                         const AtomicWriteOptions& options) {
  WriteFileAtomic(path, options, [bytes](File& file) { file.WriteAll(bytes); });
}

void WriteFileAtomic(std::string_view path, const AtomicWriteOptions& options,
                     const std::function<void(File&)>& writeContent) {
  const std::string full = GetFullPath(path);
  const std::string directory = GetDirectoryName(full);
  // The full path is absolute, so the directory part is empty only for the root itself.
  if (directory.empty()) ThrowNoDirectory(options);
  if (options.CreateMissingDirectory) CreateDirectories(directory);

  const std::string temporary = CombinePath(
      directory, TemporaryFileName(options.TemporaryName, GetFileName(full), RandomHex()));
  // The exclusive create fails rather than reuse an existing name, and it happens before the guard
  // exists, so a failure here unlinks nothing.
  File file = File::CreateExclusive(temporary, options.Mode);
  // From here on the temporary file is ours, and it must not outlive a failure.
  bool renamed = false;
  // Runs on unwinding from writeContent, Sync, Close or RenameFile. It is destroyed before `file`,
  // so the unlink may precede the close of the descriptor, which POSIX allows.
  struct Cleanup {
    const std::string& path;
    const bool& renamed;
    ~Cleanup() {
      if (renamed) return;
      try {
        Notify(Mutation::Unlink, path);
      } catch (...) {
        // An observer's failure must not hide the one that brought us here.
      }
      Internal::UnlinkQuietly(path);
    }
  } cleanup{temporary, renamed};

  writeContent(file);
  // The data reaches the disk before the rename, so the target name never points at unsynced
  // content; Close is explicit so a failing close is reported and cleaned up.
  file.Sync();
  file.Close();
  RenameFile(temporary, full);
  // Set only after the rename succeeds, so a failing directory sync leaves the new file in place.
  renamed = true;
  // The rename is durable only once the directory entry itself has reached the disk.
  FsyncDirectory(directory);
}

// ---------------------------------------------------------------------------------------
// Observation

MutationObserver SetMutationObserver(MutationObserver observer) {
  // Installing an empty function removes the observer; the previous one is returned for restoring.
  return std::exchange(Observer(), std::move(observer));
}

RenameObserver SetRenameObserver(RenameObserver observer) {
  return std::exchange(RenameObserverSlot(), std::move(observer));
}

}  // namespace Vorn::Platform::FileSystem
