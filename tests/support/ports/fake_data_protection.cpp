/*
 * Seals and opens blobs with AES-GCM under a key derived from the fake user's name, so another
 * user or other entropy fails the tag check. protect() writes marker, nonce, ciphertext and tag in
 * that order, and unprotect() splits them by the same sizes. Both return memory from allocate(),
 * whose hidden header lets releaseBlob() update the shared counters without a pointer to the fake.
 */
#include "support/ports/fake_data_protection.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/crypto.h"

namespace testsupport {

namespace {

constexpr std::string_view magic = "FDPAPI1";

// Each blob's bytes follow a header that leads back to the counters.
struct BlobHeader {
  BlobCounters* counters;
  std::size_t size;
};

// Gets only the data pointer, so it steps back over the header that allocate() put in front. The
// bytes must be zero by now: a single leftover one counts the blob as releasedUnzeroed. An empty
// blob passes.
void releaseBlob(std::uint8_t* data) noexcept {
  auto* header = reinterpret_cast<BlobHeader*>(data - sizeof(BlobHeader));
  bool zeroed = true;
  for (std::size_t i = 0; i < header->size; ++i) zeroed = zeroed && data[i] == 0;
  ++header->counters->released;
  if (!zeroed) ++header->counters->releasedUnzeroed;
  std::free(header);
}

// Depends on the user text alone, so one instance can open what another sealed for the same user.
base::SecretBuffer userKey(const std::string& user) {
  const base::Sha256Digest d = base::sha256("fake data protection key for " + user);
  return base::SecretBuffer::copyOf(d);
}

}  // namespace

FakeDataProtection::FakeDataProtection(std::string user)
    : user_(std::move(user)), counters_(new BlobCounters) {}

// The counters leak on purpose when blobs outlive the fake; tests check liveBlobs() first.
FakeDataProtection::~FakeDataProtection() {
  if (liveBlobs() == 0) delete counters_;
}

platform::DataBlob FakeDataProtection::allocate(base::ByteView bytes) {
  auto* header = static_cast<BlobHeader*>(std::malloc(sizeof(BlobHeader) + bytes.size() + 1));
  header->counters = counters_;
  header->size = bytes.size();
  auto* data = reinterpret_cast<std::uint8_t*>(header + 1);
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  ++counters_->handedOut;
  return platform::DataBlob(data, bytes.size(), releaseBlob);
}

base::Result<platform::DataBlob> FakeDataProtection::protect(base::ByteView plaintext,
                                                             std::string_view description,
                                                             base::ByteView entropy,
                                                             std::uint32_t flags) {
  // Counted and recorded before the fault is tested, so a call made to fail still shows up.
  ++protectCalls;
  lastDescription = description;
  lastProtectEntropy = entropy.text();
  lastProtectFlags = flags;
  if (protectError) return base::fail(protectError);
  std::array<std::uint8_t, base::aesGcmNonceSize> nonce;
  if (base::Error err = base::randomBytes(nonce)) return base::fail(err);
  auto sealed = base::aesGcmSeal(userKey(user_), nonce, plaintext, entropy);
  if (!sealed) return base::fail(sealed.error());
  std::string blob(magic);
  blob.append(nonce.begin(), nonce.end());
  blob.append(sealed->ciphertext.begin(), sealed->ciphertext.end());
  blob.append(sealed->tag.begin(), sealed->tag.end());
  return allocate(blob);
}

base::Result<platform::DataBlob> FakeDataProtection::unprotect(base::ByteView blob,
                                                               base::ByteView entropy,
                                                               std::uint32_t flags) {
  ++unprotectCalls;
  lastUnprotectEntropy = entropy.text();
  lastUnprotectFlags = flags;
  if (unprotectError) return base::fail(unprotectError);
  const std::size_t overhead = magic.size() + base::aesGcmNonceSize + base::aesGcmTagSize;
  // With a 12-byte nonce and a 16-byte tag the overhead is 7 + 12 + 16 = 35, so a 40-byte blob
  // carries 5 bytes of ciphertext. A blob shorter than that must stop here, since n would wrap
  // around.
  if (blob.size() < overhead || !blob.text().starts_with(magic))
    return base::fail(errors::fakeInvalidData);
  const std::uint8_t* nonce = blob.data() + magic.size();
  const std::uint8_t* ciphertext = nonce + base::aesGcmNonceSize;
  const std::size_t n = blob.size() - overhead;
  auto plain = base::aesGcmOpen(userKey(user_), base::ByteView(nonce, base::aesGcmNonceSize),
                                base::ByteView(ciphertext, n),
                                base::ByteView(ciphertext + n, base::aesGcmTagSize), entropy);
  if (!plain) return base::fail(errors::fakeInvalidData);
  return allocate(*plain);
}

}  // namespace testsupport
