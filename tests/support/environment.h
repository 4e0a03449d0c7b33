// Setting and removing the test process's own environment variables, in both builds. On
// Windows both copies change: the C runtime's (getenv) and the process's own, which
// GetEnvironmentStrings reads and child processes inherit.
#pragma once

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include "base/win/prelude.h"
#endif

namespace testsupport {

inline void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
  SetEnvironmentVariableA(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

inline void unsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
  SetEnvironmentVariableA(name, nullptr);
#else
  unsetenv(name);
#endif
}

}  // namespace testsupport
