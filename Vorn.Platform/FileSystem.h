#pragma once

// File-system primitives. Paths are lexical text with '/' as the only separator and are
// compared exactly. Nothing here resolves a symbolic link for the caller: attributes come
// from lstat, listings report links as links, opens refuse a link at the last component,
// and no operation ever acts on a realpath. A symbolic link is what the rest of the system
// calls a reparse point.
//
// Every failure is thrown through ThrowSystemError (Errors.h) unless stated otherwise, so
// a missing file, a missing directory on the way and denied access arrive as their kinds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Platform/Clock.h"
#include "Vorn.Platform/Posix/UniqueFd.h"

namespace Vorn::Platform::FileSystem {

// ---------------------------------------------------------------------------------------
// Lexical paths

// The absolute form of `path`: a relative path is taken against the working directory,
// "." and ".." segments and repeated '/' are collapsed ("/.." stays "/"), and one trailing
// '/' is kept when the input ended with one. Purely textual: links are never followed.
// An empty path or one holding a NUL character is an ArgumentException naming "path".
std::string GetFullPath(std::string_view path);

// Whether the path is absolute, that is begins with '/'.
bool IsPathFullyQualified(std::string_view path) noexcept;

// The text before the last '/', with the separators before it trimmed: "/a/b" gives "/a",
// "/a/b/" gives "/a/b", "/a" gives "/". Empty when there is no directory part: for "/",
// for "" and for a bare name.
std::string GetDirectoryName(std::string_view path);

// The text after the last '/' (the whole text when it has none); empty for "a/".
std::string GetFileName(std::string_view path);

// Joins two paths with exactly one '/'. An absolute `second` stands alone, and an empty
// part gives the other unchanged. The result is not normalised; pass it to GetFullPath.
std::string CombinePath(std::string_view first, std::string_view second);

// The path with every symbolic link resolved (realpath), absent when it cannot be resolved
// (a missing part, denied access, a loop). The one exception to the rule above, and only
// for comparison: the kernel reports some paths resolved (a running process's executable),
// and a lexical directory must be matched against them in that form too. Never open,
// create, write, delete or confine anything through the result: between this call and any
// such use a link may be changed to point elsewhere.
std::optional<std::string> ResolveForComparison(std::string_view path);

// ---------------------------------------------------------------------------------------
// Attributes and listing

enum class FileKind {
  File,
  Directory,
  SymbolicLink,
  // FIFO, socket, character or block device.
  Other,
};

// What lstat says of one entry.
struct FileAttributes {
  FileKind Kind = FileKind::File;
  std::int64_t Size = 0;
  // st_mode: the permission bits together with the type bits.
  std::uint32_t Mode = 0;
  // st_mtim truncated to whole 100 ns ticks.
  UtcTime LastWriteTimeUtc{};
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;

  bool IsReparsePoint() const noexcept { return Kind == FileKind::SymbolicLink; }
  bool IsDirectory() const noexcept { return Kind == FileKind::Directory; }
  bool IsRegularFile() const noexcept { return Kind == FileKind::File; }

  bool operator==(const FileAttributes&) const = default;
};

enum class AttributeStatus {
  Found,
  // The entry is missing but its parent directory exists.
  FileMissing,
  // A directory on the way is missing or is not a directory.
  DirectoryMissing,
  // EACCES or EPERM.
  AccessDenied,
};

struct AttributeQuery {
  AttributeStatus Status = AttributeStatus::Found;
  // Meaningful only when Status is Found.
  FileAttributes Attributes;

  bool operator==(const AttributeQuery&) const = default;
};

// A trailing '/' on the path is ignored by the attribute queries and the listing, so that a
// link named "link/" is still reported as the link (the kernel would resolve it).

// lstat of `path`, reporting the four expected outcomes as a status; any other failure
// (a name too long, a loop, an I/O error) throws.
AttributeQuery QueryAttributes(std::string_view path);

// lstat of `path`; a missing entry throws FileNotFoundException or
// DirectoryNotFoundException, denied access UnauthorizedAccessException.
FileAttributes GetAttributes(std::string_view path);

// lstat of `path`, absent when nothing is there (the entry or a directory on the way is
// missing). Denied access is not absence: it throws UnauthorizedAccessException naming the
// path, like every other failure, so a caller that asks whether something exists never
// mistakes a closed directory for an empty one.
std::optional<FileAttributes> FindAttributes(std::string_view path);

struct DirectoryEntry {
  // The name exactly as the file system holds it: raw bytes, not necessarily UTF-8.
  std::string Name;
  FileKind Kind = FileKind::File;

  bool operator==(const DirectoryEntry&) const = default;
};

// The entries of a directory in the order the file system lists them, without "." and
// "..". The directory itself is opened with O_NOFOLLOW, so a link at `path` fails rather
// than listing its target; each entry's kind is its own (a link is a SymbolicLink).
std::vector<DirectoryEntry> ListDirectory(std::string_view path);

// ---------------------------------------------------------------------------------------
// Open files

// The IOException for an entry that is not a regular file: the opens below raise it, and so
// do callers that see the kind from lstat and refuse the entry before any open.
[[noreturn]] void ThrowNotRegularFile(std::string_view path);

// One open descriptor, closed when the object goes away. Every descriptor is close-on-exec
// and never opened through a link at its last component.
class File {
 public:
  // O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC: fails when anything, a dangling link
  // included, already exists at `path`. The mode is subject to the umask.
  static File CreateExclusive(std::string_view path, std::uint32_t mode = 0644);
  // O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC; anything but a regular file (a directory, a
  // FIFO, a device) is refused with an IOException before a byte is read.
  static File OpenForRead(std::string_view path);
  // O_WRONLY|O_APPEND|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC on an existing file, for continuing
  // it: every write lands at its end. Anything but a regular file is refused with an
  // IOException before a byte is written.
  static File OpenForAppend(std::string_view path);

  bool IsOpen() const noexcept { return fd_.IsOpen(); }
  const std::string& Path() const noexcept { return path_; }

  // Reads up to buffer.size() bytes; 0 at the end of the file.
  std::size_t Read(std::span<std::uint8_t> buffer);
  // Writes every byte, continuing after short writes.
  void WriteAll(std::span<const std::uint8_t> bytes);
  // fsync: the data and the metadata reach the disk.
  void Sync();
  // Starts the write-back of every dirty page of the file (sync_file_range with
  // SYNC_FILE_RANGE_WRITE) and returns without waiting for it, so that a later fsync finds
  // the data already on its way. Guarantees nothing by itself; a file system that cannot do
  // it is ignored.
  void StartWriteBack() noexcept;
  // fchmod, so that the umask cannot change the mode chosen.
  void SetMode(std::uint32_t mode);
  // fstat of the open descriptor.
  FileAttributes Stat() const;
  std::int64_t Size() const { return Stat().Size; }
  UtcTime LastWriteTimeUtc() const { return Stat().LastWriteTimeUtc; }

  // Closes now and reports a failing close; afterwards the object is empty. The
  // destructor closes silently instead.
  void Close();

  // The descriptor, for other code of the platform layer only.
  int NativeHandle() const noexcept { return fd_.Get(); }

 private:
  File(Posix::UniqueFd fd, std::string path) noexcept
      : fd_(std::move(fd)), path_(std::move(path)) {}

  Posix::UniqueFd fd_;
  std::string path_;
};

// ---------------------------------------------------------------------------------------
// Whole-file operations and changes to the tree

// Every byte of a file, opened with O_NOFOLLOW.
std::vector<std::uint8_t> ReadAllBytes(std::string_view path);

// Appends `bytes` with ONE write(2) on a descriptor opened
// O_WRONLY|O_APPEND|O_CREAT|O_CLOEXEC|O_NOFOLLOW (mode 0644), then closes it, so that lines
// of concurrent writers never interleave. A short write is an IOException.
void AppendToFile(std::string_view path, std::span<const std::uint8_t> bytes);
void AppendToFile(std::string_view path, std::string_view text);

// fsync of a directory, so that the entries created or renamed in it are durable.
void FsyncDirectory(std::string_view path);

// rename(2): replaces a file (or a link) at `to`; a link at either end is moved or
// replaced itself, never followed.
void RenameFile(std::string_view from, std::string_view to);

// Moves a directory to `to`, which must not exist (renameat2 with RENAME_NOREPLACE: plain
// rename would replace an empty directory). A move to another file system fails with an
// IOException; it is never turned into a copy.
void MoveDirectory(std::string_view from, std::string_view to);

// mkdir of one level: true when it was created, false when a directory (not a link to
// one) is already there. Anything else at `path` is an IOException; a missing parent is a
// DirectoryNotFoundException.
bool CreateDirectory(std::string_view path, std::uint32_t mode = 0755);

// Creates `path` and its missing parents. The deepest existing entry on the way must be a
// directory (a link or a file there fails with an IOException), and so must everything
// this creates; an existing directory at `path` is no error. The ancestors above the
// deepest existing entry are left to the kernel, so a root below a linked /home still
// works: refusing links along an owned path is the caller's confinement check.
void CreateDirectories(std::string_view path, std::uint32_t mode = 0755);

// unlink(2): a missing file is no error; a directory is never removed by it.
void DeleteFile(std::string_view path);

// rmdir(2): only an empty directory, never a link.
void DeleteEmptyDirectory(std::string_view path);

// ---------------------------------------------------------------------------------------
// Atomic replacement

// How the sibling temporary file is named: "." + stem + "." + 32 lower-case hex digits +
// suffix, where an absent stem stands for the target's file name.
struct TemporaryNameRule {
  std::optional<std::string> Stem;
  std::string Suffix = ".tmp";

  bool operator==(const TemporaryNameRule&) const = default;
};

// The failure for a target path that has no directory part.
enum class InvalidPathKind { InvalidData, Argument };

struct AtomicWriteOptions {
  TemporaryNameRule TemporaryName;
  std::string NoDirectoryMessage = "The atomic file path is invalid.";
  InvalidPathKind NoDirectoryKind = InvalidPathKind::InvalidData;
  // The parameter that an Argument failure names; none when empty.
  std::string NoDirectoryParameter;
  // Whether a missing directory is created, with its parents.
  bool CreateMissingDirectory = true;
  std::uint32_t Mode = 0644;
};

// The temporary file name of `rule` for a target file name and a random hex text.
std::string TemporaryFileName(const TemporaryNameRule& rule, std::string_view fileName,
                              std::string_view randomHex);

// The stem of `name` when it is a temporary file name with `suffix` (".", a non-empty stem,
// ".", 32 lower-case hex digits, the suffix); absent for any other name.
std::optional<std::string_view> TemporaryFileStem(std::string_view name, std::string_view suffix);

// Replaces the file at `path` in one step: the content goes to a sibling temporary file
// that is created exclusively, written, fsynced and renamed over the target, and then the
// directory is fsynced. A reader sees the old or the new content, never a part. The
// temporary file is deleted in every outcome in which this call created it.
void WriteAllBytesAtomic(std::string_view path, std::span<const std::uint8_t> bytes,
                         const AtomicWriteOptions& options = {});

// The same steps with the content written by `writeContent` into the open temporary file
// (for content streamed from another file).
void WriteFileAtomic(std::string_view path, const AtomicWriteOptions& options,
                     const std::function<void(File&)>& writeContent);

// ---------------------------------------------------------------------------------------
// Observation

// The calls that change the disk, as seen by an observer.
enum class Mutation {
  Create,
  Write,
  Sync,
  SyncDirectory,
  Rename,
  Unlink,
  MakeDirectory,
  RemoveDirectory,
  ChangeMode,
};

// Called just before each mutating call with the path it acts on (for a rename, the
// source). For tests and crash harnesses; none is installed by default. Returns the
// previous observer.
using MutationObserver = std::function<void(Mutation, std::string_view path)>;
MutationObserver SetMutationObserver(MutationObserver observer);

// Called right after the mutation observer for each rename and directory move, with both
// ends, for observers that follow an entry to its new name. None is installed by default.
// Returns the previous observer.
using RenameObserver = std::function<void(std::string_view from, std::string_view to)>;
RenameObserver SetRenameObserver(RenameObserver observer);

}  // namespace Vorn::Platform::FileSystem
