// Which ports a parameterised test runs against: the fakes everywhere, and in the Windows build
// also the system's own (real DPAPI, registry and files of the test prefix).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

enum class Backend { fake, system };

inline std::vector<Backend> backends() {
#ifdef _WIN32
  return {Backend::fake, Backend::system};
#else
  return {Backend::fake};
#endif
}

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::fake ? "fake" : "system";
}

}  // namespace testsupport
