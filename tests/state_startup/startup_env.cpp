#include "startup_env.h"

#include "profile/service.h"

#ifdef _WIN32
#include "platform/windows/ports_windows.h"
#endif

namespace state::testing {

StartupEnv::StartupEnv(Backend backend) : sealed(backend) {
  ports.files = platform::systemPorts().files;
  ports.programs = &runner;
  ports.system = &system;
  protection = std::make_unique<HookedProtection>(*sealed.port);
  ports.protection = protection.get();
}

std::string serviceLink(const std::string& token) {
  return "https://" + std::string(profile::serviceHosts[0]) + ":" +
         std::to_string(profile::servicePort) + "/sub/" + token;
}

}  // namespace state::testing
