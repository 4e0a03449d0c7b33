// Directory links for tests of code that must not follow them.
#pragma once

#include <string>

namespace testsupport {

// Makes `link` a symbolic link to the directory `target`; false where the system will not.
bool makeDirectoryLink(const std::string& target, const std::string& link);

// Whether the Windows build runs under Wine (never true natively).
bool underWine();

#ifdef _WIN32
// The Unix path Wine maps a Windows path to; empty outside Wine.
std::string unixPath(const std::string& path);
#endif

}  // namespace testsupport
