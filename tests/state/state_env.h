// The ports of a state test: real files in a fresh data directory, and either fakes of the
// data protection API and the registry, or (Windows) the real DPAPI and a real scratch key.
#pragma once

#include <memory>
#include <string>
#include <vector>
#include "support/ports/backends.h"

#include <gtest/gtest.h>

#include "platform/ports.h"
#include "support/ports/fake_data_protection.h"
#include "support/ports/fake_system.h"
#include "support/ports/registry_fixture.h"
#include "support/ports/sealed_store.h"
#include "support/ports/temp_dir.h"

namespace state::testing {

using testsupport::Backend;
using testsupport::backendName;
using testsupport::backends;

// The fakes everywhere, and the system's own ports in the Windows build.

struct StateEnv {
  explicit StateEnv(Backend backend = Backend::fake);

  std::string file(const std::string& name) const { return dir.file(name); }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::RegistryFixture> registry;
  // Checks at the end of the test that the fake's blobs were released and zeroed.
  testsupport::SealedStoreProtection protection;
  // Set for the fake backend only.
  testsupport::FakeDataProtection*& fakeProtection = protection.fake;
  testsupport::FakeRegistry* fakeRegistry = nullptr;
  testsupport::RecordingInternetOptions options;
  platform::Ports ports;
};

}  // namespace state::testing
