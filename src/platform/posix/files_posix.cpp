// The file system port over POSIX calls (native builds, where the portable logic is tested).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/posix/files_posix.h"

namespace platform {

namespace {

base::Error errnoError(std::string_view op, const std::string& path, int code) {
  std::string text = std::string(op) + " " + path + ": " + std::strerror(code);
  if (code == ENOENT) return base::Error::wrap(errors::notExist, std::move(text));
  if (code == EEXIST || code == ENOTEMPTY) return base::Error::wrap(errors::exist, std::move(text));
  return base::newError(std::move(text));
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (fd_ < 0) return base::fail(errnoError("read", path_, EBADF));
    for (;;) {
      const ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return base::fail(errnoError("read", path_, errno));
    }
  }

  base::Error write(base::ByteView bytes) override {
    if (fd_ < 0) return errnoError("write", path_, EBADF);
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("write", path_, errno);
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  }

  base::Error sync() override {
    if (fd_ < 0) return errnoError("sync", path_, EBADF);
    if (::fsync(fd_) != 0) return errnoError("sync", path_, errno);
    return {};
  }

  base::Error close() override {
    if (fd_ < 0) return errnoError("close", path_, EBADF);
    const int fd = fd_;
    fd_ = -1;
    // After close() fails on Linux the descriptor is gone all the same; do not retry.
    if (::close(fd) != 0) return errnoError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

base::Error syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", dir, errno);
  const int rc = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (rc != 0) return errnoError("sync", dir, code);
  return {};
}

class PosixFiles final : public Files {
 public:
  base::Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::read:
        flags |= O_RDONLY;
        break;
      case OpenMode::createExclusive:
        flags |= O_WRONLY | O_CREAT | O_EXCL;
        break;
      case OpenMode::createOrTruncate:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::fail(errnoError("open", path, errno));
    return std::unique_ptr<File>(new PosixFile(fd, path));
  }

  base::Error move(const std::string& from, const std::string& to, std::uint32_t flags) override {
    if (flags & moveReplaceExisting) {
      if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename", from, errno);
    } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return errnoError("rename", from, errno);
      // A file system without RENAME_NOREPLACE: link() refuses an existing name as well.
      if (::link(from.c_str(), to.c_str()) != 0) return errnoError("rename", from, errno);
      ::unlink(from.c_str());
    }
    if (flags & moveWriteThrough) return syncDirectory(parentPath(to));
    return {};
  }

  base::Error remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    int code = errno;
    if (code == EISDIR || code == EPERM) {
      if (::rmdir(path.c_str()) == 0) return {};
      if (errno != ENOTDIR) code = errno;
    }
    return errnoError("remove", path, code);
  }

  base::Error removeAll(const std::string& path) override {
    // std::filesystem::remove_all deletes symbolic links without following them.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return errnoError("remove", path, ec.value());
    return {};
  }

  base::Result<std::vector<DirEntry>> list(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return base::fail(errnoError("open", dir, errno));
    std::vector<DirEntry> out;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) break;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{std::string(name)};
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      entry.directory = type == DT_DIR;
      entry.symlink = type == DT_LNK;
      out.push_back(std::move(entry));
    }
    const int code = errno;
    ::closedir(d);
    if (code != 0) return base::fail(errnoError("readdir", dir, code));
    return out;
  }

  base::Error createDirectory(const std::string& path, const std::string&) override {
    // No security descriptors here: the mode keeps other users out.
    if (::mkdir(path.c_str(), 0700) != 0) return errnoError("mkdir", path, errno);
    return {};
  }

  base::Error createDirectories(const std::string& path) override {
    // Each missing component in turn, so that the parents get mode 0700 too.
    for (std::size_t i = 1; i <= path.size(); ++i) {
      if (i != path.size() && path[i] != '/') continue;
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0700) == 0) continue;
      const int code = errno;
      struct stat st;
      if (code == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return errnoError("mkdir", part, code);
    }
    return {};
  }

  base::Result<FileInfo> stat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return base::fail(errnoError("lstat", path, errno));
    FileInfo info;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.type = S_ISREG(st.st_mode)   ? FileType::regular
                : S_ISDIR(st.st_mode) ? FileType::directory
                : S_ISLNK(st.st_mode) ? FileType::symlink
                                      : FileType::other;
    return info;
  }
};

}  // namespace

Files& posixFiles() {
  static PosixFiles files;
  return files;
}

Ports systemPorts() {
  Ports ports;
  ports.files = &posixFiles();
  return ports;
}

}  // namespace platform
