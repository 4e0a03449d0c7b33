#include "startup_env.h"

#include "profile/service.h"

#ifdef _WIN32
#include "platform/windows/ports_windows.h"
#endif

namespace state::testing {

StartupEnv::StartupEnv(Backend backend) {
  ports.files = platform::systemPorts().files;
  ports.programs = &runner;
  ports.system = &system;
  platform::DataProtection* inner = nullptr;
  if (backend == Backend::fake) {
    ownedProtection_ = std::make_unique<testsupport::FakeDataProtection>();
    fakeProtection = ownedProtection_.get();
    inner = fakeProtection;
  } else {
#ifdef _WIN32
    inner = &platform::windowsDataProtection();
#endif
  }
  protection = std::make_unique<HookedProtection>(*inner);
  ports.protection = protection.get();
}

StartupEnv::~StartupEnv() {
  if (fakeProtection) {
    EXPECT_EQ(fakeProtection->liveBlobs(), 0) << "a blob was not released";
    EXPECT_EQ(fakeProtection->blobs().releasedUnzeroed, 0) << "a blob was not zeroed";
  }
}

std::string serviceLink(const std::string& token) {
  return "https://" + std::string(profile::serviceHosts[0]) + ":" +
         std::to_string(profile::servicePort) + "/sub/" + token;
}

}  // namespace state::testing
