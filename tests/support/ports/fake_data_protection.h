// A stand-in for the data protection API: blobs sealed for one fake user with the entropy as
// additional data, so that a blob opens only for the same user and the same entropy. It
// records the arguments of the last calls and counts the blobs it handed out and got back.
#pragma once

#include <cstdint>
#include <string>

#include "platform/data_protection.h"

namespace testsupport {

namespace errors {
// What CryptUnprotectData reports for a blob it cannot open (ERROR_INVALID_DATA).
inline const base::Error fakeInvalidData =
    base::Error::make("CryptUnprotectData: The data is invalid.");
}  // namespace errors

struct BlobCounters {
  int handedOut = 0;
  int released = 0;
  int releasedUnzeroed = 0;  // released while a byte was not zero
};

class FakeDataProtection final : public platform::DataProtection {
 public:
  explicit FakeDataProtection(std::string user = "S-1-5-21-1111-2222-3333-1000");
  ~FakeDataProtection() override;

  base::Result<platform::DataBlob> protect(base::ByteView plaintext, std::string_view description,
                                           base::ByteView entropy, std::uint32_t flags) override;
  base::Result<platform::DataBlob> unprotect(base::ByteView blob, base::ByteView entropy,
                                             std::uint32_t flags) override;

  // The arguments of the last calls.
  std::string lastDescription;
  std::string lastProtectEntropy;
  std::uint32_t lastProtectFlags = 0;
  std::string lastUnprotectEntropy;
  std::uint32_t lastUnprotectFlags = 0;
  int protectCalls = 0;
  int unprotectCalls = 0;

  // Faults: the next calls fail with these errors.
  base::Error protectError;
  base::Error unprotectError;

  const BlobCounters& blobs() const { return *counters_; }
  int liveBlobs() const { return counters_->handedOut - counters_->released; }

 private:
  platform::DataBlob allocate(base::ByteView bytes);

  std::string user_;
  // Outlives the fake while blobs are still around; released blobs find it through a header.
  BlobCounters* counters_;
};

}  // namespace testsupport
