// Setting and removing the test process's own environment variables, in both builds.
#pragma once

#include <cstdlib>
#include <string>

namespace testsupport {

inline void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

inline void unsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

}  // namespace testsupport
