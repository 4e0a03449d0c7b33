/*
 * Gives a test its own randomly named directory and a few helpers that work on real files
 * directly. The directory is made in the constructor and removed through the file port in the
 * destructor, so paths from file() are good only while the object lives.
 */
#include "support/ports/temp_dir.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/ports.h"

namespace testsupport {

TempDir::TempDir() {
  std::uint8_t random[8];
  if (base::randomBytes(random)) throw std::runtime_error("no random bytes");
  // The 16 hex digits keep parallel tests apart; create_directories would accept an existing
  // directory without complaint.
  const std::filesystem::path p =
      std::filesystem::temp_directory_path() / ("fw-test-" + base::hexEncode(random));
  std::filesystem::create_directories(p);
  path_ = p.string();
}

TempDir::~TempDir() {
  // Through the port, which never follows a link: MinGW's std::filesystem::remove_all descends
  // into directory links.
  platform::systemPorts().files->removeAll(path_);
}

std::string TempDir::file(const std::string& name) const {
  return platform::joinPath(path_, name);
}

// A file that cannot be opened reads as an empty string, so check fileExists where the difference
// matters.
std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::vector<std::string> directoryNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting lets a test compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
