#include "state/runtime.h"

#include <cstdint>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/errors.h"

namespace state {

base::Result<std::string> newRuntime(platform::Files& files, const std::string& dataDir) {
  std::uint8_t random[16];
  if (base::Error err = base::randomBytes(random)) return base::fail(err);
  const std::string path =
      platform::joinPath(dataDir, std::string(runtimePrefix) + base::hexEncode(random));
  if (base::Error err = files.createDirectory(path, std::string(runtimeSddl)))
    return base::fail(err);
  return path;
}

base::Error seedGeodata(platform::Files& files, const std::string& sourceDir,
                        const std::string& runtimeDir) {
  for (std::string_view name : geodataFiles) {
    auto source = files.open(platform::joinPath(sourceDir, name), platform::OpenMode::read);
    if (!source) return source.error();
    auto bytes = platform::readAtMost(**source, SIZE_MAX);
    (*source)->close();
    if (!bytes) return bytes.error();
    if (bytes->empty()) return platform::errors::unexpectedEof;

    auto target =
        files.open(platform::joinPath(runtimeDir, name), platform::OpenMode::createOrTruncate);
    if (!target) return target.error();
    base::Error written = (*target)->write(*bytes);
    base::Error closed = (*target)->close();
    if (written) return written;
    if (closed) return closed;
  }
  return {};
}

bool isRuntimeDirectory(const platform::DirEntry& entry) {
  const std::string_view name = entry.name;
  if (name.size() < runtimePrefix.size() || !name.starts_with(runtimePrefix)) return false;
  const std::string_view digits = name.substr(runtimePrefix.size());
  if (digits.size() != 32) return false;
  if (!entry.directory) return false;
  if (entry.symlink) return false;
  return base::hexDecode(digits).has_value();
}

base::Error clearOldRuntime(platform::Files& files, const std::string& dataDir) {
  auto entries = files.list(dataDir);
  if (!entries) return entries.error();
  for (const platform::DirEntry& entry : *entries) {
    if (!isRuntimeDirectory(entry)) continue;
    base::Error err = files.removeAll(platform::joinPath(dataDir, entry.name));
    if (err && !base::is(err, platform::errors::notExist)) return err;
  }
  return {};
}

}  // namespace state
