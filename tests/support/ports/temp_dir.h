// A fresh directory under the system's temporary folder, removed with everything in it when
// the object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a name.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Test helpers on real files, outside the ports.
std::string readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> directoryNames(const std::string& dir);

}  // namespace testsupport
