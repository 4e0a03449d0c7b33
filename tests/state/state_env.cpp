/*
 * Wires a test's ports to real files, recorded internet options and the chosen registry and data
 * protection backend. The ports point into StateEnv's own members, so the environment must outlive
 * the calls that use them.
 */
#include "state_env.h"

#ifdef _WIN32
#include "platform/windows/ports_windows.h"
#endif

namespace state::testing {

StateEnv::StateEnv(Backend backend) : protection(backend) {
  ports.files = platform::systemPorts().files;
  ports.internetOptions = &options;
  ports.protection = protection.port;
  if (backend == Backend::fake) {
    auto fake = std::make_unique<testsupport::FakeRegistryFixture>();
    fakeRegistry = &fake->registry;
    registry = std::move(fake);
  } else {
#ifdef _WIN32
    registry = std::make_unique<testsupport::ScratchRegistryFixture>(
        testsupport::ScratchRegistryFixture::randomName());
#endif
  }
  ports.internetSettings = &registry->settings();
}

}  // namespace state::testing
