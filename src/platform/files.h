// The file system port: the calls the data directory needs, with Windows semantics (exclusive
// creation, MoveFileExW flags, FlushFileBuffers). Paths are UTF-8; the Windows side converts
// them to UTF-16.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace platform {

#ifdef _WIN32
inline constexpr char pathSeparator = '\\';
#else
inline constexpr char pathSeparator = '/';
#endif

// dir + separator + name (no separator doubled when dir ends with one).
std::string joinPath(std::string_view dir, std::string_view name);
// The directory part of a path: everything before the last separator ("/" and, on Windows,
// "\"); "." when there is none.
std::string parentPath(std::string_view path);

// New files are created with permission bits 0600 where the system has them.
enum class OpenMode {
  read,
  createExclusive,   // a new file; a name that exists fails with errors::exist
  createOrTruncate,  // a new or emptied file
};

// An open file. Destroying it closes it if close() was not called.
class File {
 public:
  virtual ~File() = default;
  // Up to out.size() bytes; 0 at the end of the file.
  virtual base::Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // All of the bytes, or an error.
  virtual base::Error write(base::ByteView bytes) = 0;
  // Flushes the file's data to the disk (FlushFileBuffers, fsync).
  virtual base::Error sync() = 0;
  // Closes the handle; later calls fail.
  virtual base::Error close() = 0;
};

// MoveFileExW flags, passed through as they are.
inline constexpr std::uint32_t moveReplaceExisting = 0x1;
inline constexpr std::uint32_t moveWriteThrough = 0x8;

// One entry of a directory listing, with the type bits of the entry itself (links are not
// followed). A link to a directory has `symlink` set; on Windows `directory` is set as well.
struct DirEntry {
  std::string name;
  bool directory = false;
  bool symlink = false;
};

enum class FileType { regular, directory, symlink, other };

struct FileInfo {
  FileType type = FileType::other;
  std::uint64_t size = 0;
};

class Files {
 public:
  virtual ~Files() = default;

  virtual base::Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) = 0;
  // MoveFileExW(from, to, flags). Without moveReplaceExisting an existing `to` fails with
  // errors::exist; with moveWriteThrough the call returns once the move is on the disk.
  virtual base::Error move(const std::string& from, const std::string& to, std::uint32_t flags) = 0;
  // Deletes a file or an empty directory (a link itself, never its target).
  virtual base::Error remove(const std::string& path) = 0;
  // Deletes a path and, for a directory, everything in it. Links inside are deleted, never
  // followed. A path that does not exist is no error.
  virtual base::Error removeAll(const std::string& path) = 0;
  // The entries of a directory in the system's order, without "." and "..".
  virtual base::Result<std::vector<DirEntry>> list(const std::string& dir) = 0;
  // Creates one directory, in one step with the security descriptor given in SDDL (none when
  // empty). An existing name fails with errors::exist. POSIX systems take mode 0700 instead.
  virtual base::Error createDirectory(const std::string& path, const std::string& sddl) = 0;
  // Creates a directory and its missing parents (mode 0700); an existing directory is fine.
  virtual base::Error createDirectories(const std::string& path) = 0;
  // The path's own type and size; a link is reported as a link.
  virtual base::Result<FileInfo> stat(const std::string& path) = 0;
};

// A new file `prefix` + random decimal number in `dir`, opened with OpenMode::createExclusive;
// a name that exists is retried with another number.
struct TempFile {
  std::unique_ptr<File> file;
  std::string path;
};
base::Result<TempFile> createTempFile(Files& files, const std::string& dir,
                                      std::string_view prefix);

// Puts exactly `bytes` at `target` atomically: a new temporary file `tempPrefix` + number in the
// target's directory is written, flushed, closed and moved to `target` with `moveFlags`, which
// each caller states (moveReplaceExisting to replace a file already there, else the move fails
// with errors::exist; moveWriteThrough to return only once the move is on disk). The target is
// the old file or the whole new one, and the temporary file does not outlive the call. The
// first failing step's error is returned.
base::Error writeFileAtomically(Files& files, const std::string& target,
                                std::string_view tempPrefix, base::ByteView bytes,
                                std::uint32_t moveFlags);

// At most `limit` bytes from the file's current position, stopping early at its end.
base::Result<base::SecretBuffer> readAtMost(File& file, std::size_t limit);

}  // namespace platform
