// The data protection of a test of the sealed stores: the fake, whose blobs must all be
// released and zeroed by the end of the test, or (Windows) DPAPI itself; and sealing and
// unsealing by hand, past a store's own limits.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/data_protection.h"
#include "support/ports/backends.h"
#include "support/ports/fake_data_protection.h"

#ifdef _WIN32
#include "platform/windows/ports_windows.h"
#endif

namespace testsupport {

class SealedStoreProtection {
 public:
  explicit SealedStoreProtection(Backend backend) {
    if (backend == Backend::fake) {
      owned_ = std::make_unique<FakeDataProtection>();
      fake = owned_.get();
      port = fake;
    } else {
#ifdef _WIN32
      port = &platform::windowsDataProtection();
#endif
    }
  }
  SealedStoreProtection(const SealedStoreProtection&) = delete;
  SealedStoreProtection& operator=(const SealedStoreProtection&) = delete;
  ~SealedStoreProtection() {
    if (fake) {
      EXPECT_EQ(fake->liveBlobs(), 0) << "a blob was not released";
      EXPECT_EQ(fake->blobs().releasedUnzeroed, 0) << "a blob was not zeroed";
    }
  }

  platform::DataProtection* port = nullptr;
  // Set for the fake backend; a test that hands its blobs elsewhere clears it to skip the check.
  FakeDataProtection* fake = nullptr;

 private:
  std::unique_ptr<FakeDataProtection> owned_;
};

// The blob of `plaintext` sealed as a store seals it (its description and entropy, no UI).
inline std::string sealRaw(platform::DataProtection& protection, base::ByteView plaintext,
                           std::string_view description, std::string_view entropy) {
  auto blob = protection.protect(plaintext, description, entropy, platform::protectUiForbidden);
  EXPECT_TRUE(blob) << blob.error().text();
  return blob ? std::string(blob->view()) : std::string();
}

// The plaintext of a store's blob; empty (and a failure) when it does not open.
inline std::string unsealRaw(platform::DataProtection& protection, const std::string& blob,
                             std::string_view entropy) {
  auto plain = protection.unprotect(blob, entropy, platform::protectUiForbidden);
  EXPECT_TRUE(plain) << plain.error().text();
  return plain ? std::string(plain->view()) : std::string();
}

}  // namespace testsupport
