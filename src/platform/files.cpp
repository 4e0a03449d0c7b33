#include "platform/files.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "platform/errors.h"

namespace platform {

namespace {

bool isSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isSeparator(out.back())) out += pathSeparator;
  out += name;
  return out;
}

std::string parentPath(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (isSeparator(path[i - 1])) {
      // Keep the root's separator ("/x" -> "/", "C:\x" -> "C:\").
      std::size_t end = i - 1;
      if (end == 0 || (end == 2 && path[1] == ':')) ++end;
      return std::string(path.substr(0, end));
    }
  }
  return ".";
}

base::Result<TempFile> createTempFile(Files& files, const std::string& dir,
                                      std::string_view prefix) {
  // As many tries as Go's os.CreateTemp makes before giving up.
  constexpr int tries = 10000;
  base::Error last;
  for (int i = 0; i < tries; ++i) {
    std::uint8_t random[4];
    if (base::Error err = base::randomBytes(random)) return base::fail(err);
    std::uint32_t n;
    std::memcpy(&n, random, sizeof n);
    std::string path = joinPath(dir, std::string(prefix) + std::to_string(n));
    auto file = files.open(path, OpenMode::createExclusive);
    if (file) return TempFile{std::move(*file), std::move(path)};
    if (!base::is(file.error(), errors::exist)) return base::fail(file.error());
    last = file.error();
  }
  return base::fail(last);
}

base::Error writeFileAtomically(Files& files, const std::string& target,
                                std::string_view tempPrefix, base::ByteView bytes,
                                std::uint32_t moveFlags) {
  auto temp = createTempFile(files, parentPath(target), tempPrefix);
  if (!temp) return temp.error();
  File& file = *temp->file;

  base::Error err = file.write(bytes);
  if (!err) err = file.sync();
  if (err) {
    file.close();
  } else {
    err = file.close();
  }
  bool moved = false;
  if (!err) {
    err = files.move(temp->path, target, moveFlags);
    moved = !err;
  }
  // After a successful move the name is free again and may already be another writer's, so it
  // is deleted only while it is still ours.
  if (!moved) files.remove(temp->path);
  return err;
}

base::Result<base::SecretBuffer> readAtMost(File& file, std::size_t limit) {
  constexpr std::size_t chunk = 64 * 1024;
  base::SecretBuffer out;
  while (out.size() < limit) {
    const std::size_t have = out.size();
    const std::size_t want = std::min(chunk, limit - have);
    out.resize(have + want);
    auto n = file.read(out.bytes().subspan(have, want));
    if (!n) return base::fail(n.error());
    out.resize(have + *n);
    if (*n == 0) break;
  }
  return out;
}

}  // namespace platform
