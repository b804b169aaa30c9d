#include "Vorn.Platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystemInternal.h"
#include "Vorn.Platform/Posix/StatAttributes.h"
#include "Vorn.Platform/Posix/UniqueFd.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Platform::FileSystem {

using Internal::Notify;
using Internal::NotifyRename;

namespace {

using Posix::FromStat;
using Posix::KindOf;
using Posix::UniqueFd;

// NUL-terminated copy for the system calls.
std::string CPath(std::string_view path) { return std::string(path); }

template <typename Call>
auto RetryOnInterrupt(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// The same rule as ThrowSystemError: ENOENT means a missing file when the lexical parent
// is an existing directory, else a missing directory on the way.
bool LexicalParentIsDirectory(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return true;
  const std::string parent = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
  struct stat info {};
  return ::lstat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

struct RawQuery {
  int error = 0;
  struct stat info {};
};

// The kernel resolves a link named with a trailing '/' ("link/" means what it points to),
// so the entry itself is named without one.
std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

RawQuery Lstat(std::string_view path) {
  RawQuery query;
  if (::lstat(CPath(WithoutTrailingSlashes(path)).c_str(), &query.info) != 0) query.error = errno;
  return query;
}

struct DirCloser {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

int OpenOrThrow(std::string_view path, int flags, mode_t mode = 0) {
  const std::string cpath = CPath(path);
  const int fd = RetryOnInterrupt([&] { return ::open(cpath.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) ThrowSystemError(errno, path);
  return fd;
}

// For the texts that the C library allocates.
struct Free {
  void operator()(char* p) const noexcept { std::free(p); }
};

}  // namespace

namespace Internal {

std::string CurrentDirectory() {
  const std::unique_ptr<char, Free> cwd(::getcwd(nullptr, 0));
  if (!cwd) ThrowSystemError(errno);
  return cwd.get();
}

EntryProbe ProbeEntry(std::string_view path) {
  const RawQuery query = Lstat(path);
  return {query.error, query.error == 0 && S_ISDIR(query.info.st_mode)};
}

void UnlinkQuietly(const std::string& path) noexcept { ::unlink(path.c_str()); }

}  // namespace Internal

// ---------------------------------------------------------------------------------------
// Resolved paths

std::optional<std::string> ResolveForComparison(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::unique_ptr<char, Free> resolved(::realpath(CPath(path).c_str(), nullptr));
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// ---------------------------------------------------------------------------------------
// Attributes and listing

AttributeQuery QueryAttributes(std::string_view path) {
  const RawQuery raw = Lstat(path);
  switch (raw.error) {
    case 0:
      return {AttributeStatus::Found, FromStat(raw.info)};
    case ENOENT:
      return {LexicalParentIsDirectory(path) ? AttributeStatus::FileMissing
                                             : AttributeStatus::DirectoryMissing,
              {}};
    case ENOTDIR:
      return {AttributeStatus::DirectoryMissing, {}};
    case EACCES:
    case EPERM:
      return {AttributeStatus::AccessDenied, {}};
    default:
      ThrowSystemError(raw.error, path);
  }
}

FileAttributes GetAttributes(std::string_view path) {
  const RawQuery raw = Lstat(path);
  if (raw.error != 0) ThrowSystemError(raw.error, path);
  return FromStat(raw.info);
}

std::optional<FileAttributes> FindAttributes(std::string_view path) {
  const RawQuery raw = Lstat(path);
  if (raw.error == ENOENT || raw.error == ENOTDIR) return std::nullopt;
  if (raw.error != 0) ThrowSystemError(raw.error, path);
  return FromStat(raw.info);
}

std::vector<DirectoryEntry> ListDirectory(std::string_view path) {
  UniqueFd fd(OpenOrThrow(WithoutTrailingSlashes(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  std::unique_ptr<DIR, DirCloser> directory(::fdopendir(fd.Get()));
  if (!directory) ThrowSystemError(errno, path);
  fd.Release();  // the stream owns the descriptor now

  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0) ThrowSystemError(errno, path);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;

    FileKind kind;
    switch (entry->d_type) {
      case DT_REG:
        kind = FileKind::File;
        break;
      case DT_DIR:
        kind = FileKind::Directory;
        break;
      case DT_LNK:
        kind = FileKind::SymbolicLink;
        break;
      case DT_UNKNOWN: {
        // Some file systems leave the type to a separate lookup, never through a link.
        struct stat info {};
        if (::fstatat(::dirfd(directory.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed since the listing saw it
          ThrowSystemError(errno, CombinePath(path, name));
        }
        kind = KindOf(info.st_mode);
        break;
      }
      default:
        kind = FileKind::Other;
        break;
    }
    entries.push_back({std::string(name), kind});
  }
  return entries;
}

// ---------------------------------------------------------------------------------------
// Open files

File File::CreateExclusive(std::string_view path, std::uint32_t mode) {
  Notify(Mutation::Create, path);
  return File(UniqueFd(OpenOrThrow(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode)),
              std::string(path));
}

namespace {

// A descriptor opened without following links may still be a FIFO, a device or a directory.
void RequireRegularFile(const File& file, std::string_view path) {
  if (!file.Stat().IsRegularFile()) ThrowNotRegularFile(path);
}

}  // namespace

File File::OpenForRead(std::string_view path) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer for
  // ever; the descriptor then has to prove it is a regular file before anything reads it.
  // For a regular file the flag changes nothing.
  File file(UniqueFd(OpenOrThrow(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)), std::string(path));
  RequireRegularFile(file, path);
  return file;
}

File File::OpenForAppend(std::string_view path) {
  // As for reading: a FIFO must not hold the open up waiting for a reader.
  File file(UniqueFd(OpenOrThrow(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK)),
            std::string(path));
  RequireRegularFile(file, path);
  return file;
}

std::size_t File::Read(std::span<std::uint8_t> buffer) {
  const auto count =
      RetryOnInterrupt([&] { return ::read(fd_.Get(), buffer.data(), buffer.size()); });
  if (count < 0) ThrowSystemError(errno, path_);
  return static_cast<std::size_t>(count);
}

void File::WriteAll(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    Notify(Mutation::Write, path_);
    const auto written =
        RetryOnInterrupt([&] { return ::write(fd_.Get(), bytes.data(), bytes.size()); });
    if (written < 0) ThrowSystemError(errno, path_);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void File::Sync() {
  Notify(Mutation::Sync, path_);
  if (RetryOnInterrupt([&] { return ::fsync(fd_.Get()); }) != 0) ThrowSystemError(errno, path_);
}

void File::StartWriteBack() noexcept {
  // A hint only: the durability comes from the fsync that follows later.
  (void)::sync_file_range(fd_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void File::SetMode(std::uint32_t mode) {
  Notify(Mutation::ChangeMode, path_);
  if (::fchmod(fd_.Get(), static_cast<mode_t>(mode)) != 0) ThrowSystemError(errno, path_);
}

FileAttributes File::Stat() const {
  struct stat info {};
  if (::fstat(fd_.Get(), &info) != 0) ThrowSystemError(errno, path_);
  return FromStat(info);
}

void File::Close() {
  const int fd = fd_.Release();
  // close(2) releases the descriptor even when it reports an error, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) ThrowSystemError(errno, path_);
}

// ---------------------------------------------------------------------------------------
// Whole-file operations and changes to the tree

void AppendToFile(std::string_view path, std::span<const std::uint8_t> bytes) {
  Notify(Mutation::Write, path);
  UniqueFd fd(OpenOrThrow(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644));
  // One write(2) on an O_APPEND descriptor lands whole at the end; a loop of writes could
  // let another process's line in between.
  const auto written =
      RetryOnInterrupt([&] { return ::write(fd.Get(), bytes.data(), bytes.size()); });
  if (written < 0) ThrowSystemError(errno, path);
  if (static_cast<std::size_t>(written) != bytes.size()) {
    throw IOException("The line could not be appended in one write: '" + std::string(path) + "'.");
  }
  if (::close(fd.Release()) != 0 && errno != EINTR) ThrowSystemError(errno, path);
}

void FsyncDirectory(std::string_view path) {
  UniqueFd fd(OpenOrThrow(path, O_RDONLY | O_DIRECTORY));
  Notify(Mutation::SyncDirectory, path);
  if (RetryOnInterrupt([&] { return ::fsync(fd.Get()); }) != 0) ThrowSystemError(errno, path);
}

void RenameFile(std::string_view from, std::string_view to) {
  NotifyRename(from, to);
  if (::rename(CPath(from).c_str(), CPath(to).c_str()) != 0) {
    const int error = errno;
    // Name the end that is at fault: a missing source, or else the target.
    ThrowSystemError(error, error == ENOENT && Lstat(from).error != 0 ? from : to);
  }
}

void MoveDirectory(std::string_view from, std::string_view to) {
  NotifyRename(from, to);
  if (::renameat2(AT_FDCWD, CPath(from).c_str(), AT_FDCWD, CPath(to).c_str(), RENAME_NOREPLACE) !=
      0) {
    const int error = errno;
    if (error == EXDEV) {
      throw IOException("The directory '" + std::string(from) +
                        "' cannot be moved to another file system: '" + std::string(to) + "'.");
    }
    ThrowSystemError(error, error == ENOENT && Lstat(from).error != 0 ? from : to);
  }
}

bool CreateDirectory(std::string_view path, std::uint32_t mode) {
  Notify(Mutation::MakeDirectory, path);
  if (::mkdir(CPath(path).c_str(), static_cast<mode_t>(mode)) == 0) return true;
  const int error = errno;
  if (error == EEXIST) {
    const RawQuery existing = Lstat(path);
    if (existing.error == 0 && S_ISDIR(existing.info.st_mode)) return false;
  }
  ThrowSystemError(error, path);
}

void DeleteFile(std::string_view path) {
  Notify(Mutation::Unlink, path);
  if (::unlink(CPath(path).c_str()) != 0 && errno != ENOENT) ThrowSystemError(errno, path);
}

void DeleteEmptyDirectory(std::string_view path) {
  Notify(Mutation::RemoveDirectory, path);
  if (::rmdir(CPath(path).c_str()) != 0) ThrowSystemError(errno, path);
}

}  // namespace Vorn::Platform::FileSystem
