// The file system port over Win32 calls.
#include <algorithm>
#include <climits>
#include <memory>

#include "base/win/error.h"
#include "base/win/scoped.h"
#include "base/win/wide.h"
#include "platform/errors.h"
#include "platform/files.h"
// windows.h first: sddl.h needs its types.
#include <sddl.h>

namespace platform {

namespace {

using base::win::FindHandle;
using base::win::Handle;
using base::win::lastError;
using base::win::widen;

std::string describe(std::string_view op, const std::string& path) {
  return std::string(op) + " " + path;
}

class WindowsFile final : public File {
 public:
  WindowsFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}

  base::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!h_)
      return base::fail(base::win::systemError(describe("read", path_), ERROR_INVALID_HANDLE));
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h_.get(), out.data(), want, &got, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
      return base::fail(base::win::systemError(describe("read", path_), code));
    }
    return std::size_t{got};
  }

  base::Error write(base::ByteView bytes) override {
    if (!h_) return base::win::systemError(describe("write", path_), ERROR_INVALID_HANDLE);
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left) {
      const DWORD n = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
      DWORD done = 0;
      if (!WriteFile(h_.get(), p, n, &done, nullptr)) return lastError(describe("write", path_));
      p += done;
      left -= done;
    }
    return {};
  }

  base::Error sync() override {
    if (!h_) return base::win::systemError(describe("sync", path_), ERROR_INVALID_HANDLE);
    if (!FlushFileBuffers(h_.get())) return lastError(describe("FlushFileBuffers", path_));
    return {};
  }

  base::Error close() override {
    if (!h_) return base::win::systemError(describe("close", path_), ERROR_INVALID_HANDLE);
    if (!CloseHandle(h_.release())) return lastError(describe("close", path_));
    return {};
  }

 private:
  Handle h_;
  std::string path_;
};

// Symbolic links and junctions count as links; other reparse points (cloud files, dedup) do
// not. Windows never reports tag 0, but Wine lists a Unix symbolic link as a reparse point
// without a tag, so an unknown tag counts as a link too.
bool isLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT || tag == 0;
}

// Finds the entries of a directory; the callback sees each one but "." and "..".
template <class F>
base::Error forEachEntry(const std::string& dir, F&& f) {
  const std::wstring pattern = widen(joinPath(dir, "*"));
  WIN32_FIND_DATAW data;
  const FindHandle h(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!h) {
    const DWORD code = GetLastError();
    // No entry at all matched: an empty directory without "." (a drive root).
    if (code == ERROR_FILE_NOT_FOUND) return {};
    return base::win::systemError(describe("open", dir), code);
  }
  base::Error err;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    if ((err = f(data))) break;
  } while (FindNextFileW(h.get(), &data));
  const DWORD code = GetLastError();
  if (err) return err;
  if (code != ERROR_NO_MORE_FILES) return base::win::systemError(describe("readdir", dir), code);
  return {};
}

base::Error removeOne(const std::string& path, DWORD attributes) {
  const std::wstring w = widen(path);
  // A directory link is removed as the directory entry it is; its target is not touched.
  const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
  if (directory ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str())) return {};
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY)) {
    // DeleteFileW refuses read-only files.
    SetFileAttributesW(w.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (directory ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str())) return {};
    code = GetLastError();
  }
  return base::win::systemError(describe("remove", path), code);
}

base::Error removeTree(const std::string& path, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return removeOne(path, attributes);
  base::Error first;
  base::Error listed = forEachEntry(path, [&](const WIN32_FIND_DATAW& data) -> base::Error {
    base::Error err =
        removeTree(joinPath(path, base::win::narrow(data.cFileName)), data.dwFileAttributes);
    if (err && !base::is(err, errors::notExist) && !first) first = err;
    return {};
  });
  if (listed && !base::is(listed, errors::notExist)) return listed;
  if (first) return first;
  base::Error err = removeOne(path, attributes);
  if (err && base::is(err, errors::notExist)) return {};
  return err;
}

class WindowsFiles final : public Files {
 public:
  base::Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    DWORD access = GENERIC_READ;
    // Readers share deletion so that an atomic replace of the file can go ahead meanwhile.
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD disposition = OPEN_EXISTING;
    if (mode != OpenMode::read) {
      access = GENERIC_WRITE;
      share = FILE_SHARE_READ | FILE_SHARE_WRITE;
      disposition = mode == OpenMode::createExclusive ? CREATE_NEW : CREATE_ALWAYS;
    }
    HANDLE h = CreateFileW(widen(path).c_str(), access, share, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::fail(lastError(describe("open", path)));
    return std::unique_ptr<File>(new WindowsFile(h, path));
  }

  base::Error move(const std::string& from, const std::string& to, std::uint32_t flags) override {
    if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), flags))
      return lastError(describe("MoveFileExW", from + " " + to));
    return {};
  }

  base::Error remove(const std::string& path) override {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return lastError(describe("remove", path));
    return removeOne(path, attributes);
  }

  base::Error removeAll(const std::string& path) override {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      base::Error err = lastError(describe("remove", path));
      return base::is(err, errors::notExist) ? base::Error() : err;
    }
    return removeTree(path, attributes);
  }

  base::Result<std::vector<DirEntry>> list(const std::string& dir) override {
    std::vector<DirEntry> out;
    base::Error err = forEachEntry(dir, [&](const WIN32_FIND_DATAW& data) -> base::Error {
      DirEntry entry{base::win::narrow(data.cFileName)};
      entry.directory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      // For a reparse point FindFirstFile puts the reparse tag in dwReserved0.
      entry.symlink =
          (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(data.dwReserved0);
      out.push_back(std::move(entry));
      return {};
    });
    if (err) return base::fail(err);
    return out;
  }

  base::Error createDirectory(const std::string& path, const std::string& sddl) override {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = FALSE;
    base::win::LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (!sddl.empty()) {
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
              widen(sddl).c_str(), SDDL_REVISION_1, descriptor.put(), nullptr))
        return lastError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
      attributes.lpSecurityDescriptor = descriptor.get();
    }
    // Created with its final security in one step, never secured afterwards.
    if (!CreateDirectoryW(widen(path).c_str(), sddl.empty() ? nullptr : &attributes))
      return lastError(describe("mkdir", path));
    return {};
  }

  base::Error createDirectories(const std::string& path) override {
    std::size_t start = 0;
    // Skip the root: "C:\" or "\\server\share\".
    if (path.size() >= 2 && path[1] == ':') {
      start = 3;
    } else if (path.rfind("\\\\", 0) == 0) {
      const std::size_t server = path.find('\\', 2);
      const std::size_t share = server == std::string::npos ? server : path.find('\\', server + 1);
      start = share == std::string::npos ? path.size() : share + 1;
    }
    for (std::size_t i = start; i <= path.size(); ++i) {
      if (i != path.size() && path[i] != '\\' && path[i] != '/') continue;
      if (i == 0) continue;
      const std::string part = path.substr(0, i);
      const std::wstring w = widen(part);
      if (CreateDirectoryW(w.c_str(), nullptr)) continue;
      const DWORD code = GetLastError();
      const DWORD attributes = GetFileAttributesW(w.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        continue;
      return base::win::systemError(describe("mkdir", part), code);
    }
    return {};
  }

  base::Result<FileInfo> stat(const std::string& path) override {
    const std::wstring w = widen(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data))
      return base::fail(lastError(describe("stat", path)));
    FileInfo info;
    info.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      WIN32_FIND_DATAW find;
      if (!FindHandle(FindFirstFileW(w.c_str(), &find)))
        return base::fail(lastError(describe("stat", path)));
      if (isLinkTag(find.dwReserved0)) {
        info.type = FileType::symlink;
        return info;
      }
    }
    info.type = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileType::directory
                : (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)  ? FileType::other
                                                                   : FileType::regular;
    return info;
  }
};

}  // namespace

Files& windowsFiles() {
  static WindowsFiles files;
  return files;
}

}  // namespace platform
