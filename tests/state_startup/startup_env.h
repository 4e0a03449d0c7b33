// The ports of a startup or configurations test: real files in a fresh data directory, a
// recording program runner, settable system information, and either the fake data protection
// or (Windows) the real DPAPI.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "support/ports/backends.h"

#include <gtest/gtest.h>

#include "platform/ports.h"
#include "support/ports/fake_data_protection.h"
#include "support/ports/fake_system.h"
#include "support/ports/sealed_store.h"
#include "support/ports/temp_dir.h"

namespace state::testing {

using testsupport::Backend;
using testsupport::backendName;
using testsupport::backends;

// The fake everywhere, and DPAPI itself in the Windows build.

// System information whose calls fail one by one on request.
class ScriptedSystemInfo final : public platform::SystemInfo {
 public:
  base::Result<std::string> currentUserSid() override { return answer(sidError, sid); }
  base::Result<std::string> systemDirectory() override { return answer(systemDirError, systemDir); }
  base::Result<std::string> executablePath() override {
    return answer(executableError, executable);
  }
  base::Result<std::string> localAppData() override { return answer({}, appData); }

  std::string sid = "S-1-5-21-1111-2222-3333-1000";
  std::string systemDir = "C:\\Windows\\system32";
  std::string executable = "C:\\Program Files\\FerroWind VPN\\FerroWindVPN.exe";
  std::string appData = "C:\\Users\\user\\AppData\\Local";
  base::Error sidError, systemDirError, executableError;

 private:
  static base::Result<std::string> answer(const base::Error& err, const std::string& value) {
    if (err) return base::fail(err);
    return value;
  }
};

// Data protection that asks a hook before each protect call (tests fail the saves of chosen
// stores by their description) and otherwise hands the calls to the backend.
class HookedProtection final : public platform::DataProtection {
 public:
  explicit HookedProtection(platform::DataProtection& inner) : inner_(inner) {}
  base::Result<platform::DataBlob> protect(base::ByteView plaintext, std::string_view description,
                                           base::ByteView entropy, std::uint32_t flags) override {
    descriptions.emplace_back(description);
    if (hook)
      if (base::Error err = hook(description)) return base::fail(err);
    return inner_.protect(plaintext, description, entropy, flags);
  }
  base::Result<platform::DataBlob> unprotect(base::ByteView blob, base::ByteView entropy,
                                             std::uint32_t flags) override {
    return inner_.unprotect(blob, entropy, flags);
  }

  // The error to fail the call with, or none.
  std::function<base::Error(std::string_view description)> hook;
  std::vector<std::string> descriptions;  // of every protect call, in order

 private:
  platform::DataProtection& inner_;
};

struct StartupEnv {
  explicit StartupEnv(Backend backend = Backend::fake);

  const std::string& root() const { return dir.path(); }
  std::string file(const std::string& name) const { return dir.file(name); }

  testsupport::TempDir dir;
  testsupport::FakeProgramRunner runner;
  ScriptedSystemInfo system;
  // Checks at the end of the test that the fake's blobs were released and zeroed.
  testsupport::SealedStoreProtection sealed;
  // Set for the fake backend only.
  testsupport::FakeDataProtection*& fakeProtection = sealed.fake;
  std::unique_ptr<HookedProtection> protection;
  platform::Ports ports;
};

// A canonical subscription link of the build's first service host with the given token.
std::string serviceLink(const std::string& token);

}  // namespace state::testing
