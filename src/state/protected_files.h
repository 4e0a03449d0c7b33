// The protected stores of the data directory: small files of private state sealed with the
// data protection API for the current user and replaced atomically, never in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/ports.h"
#include "state/errors.h"
#include "state/store_values.h"

namespace state {

inline constexpr std::string_view subscriptionFileName = "subscription-v2.bin";
inline constexpr std::string_view configurationsFileName = "configurations-v1.bin";
inline constexpr std::string_view startupFileName = "startup.bin";
// Prefix of the temporary files of savePrivate.
inline constexpr std::string_view vaultTempPrefix = ".vault-";

// What sealing and loading need to know about one store.
struct ProtectedStore {
  std::string_view description;  // given to CryptProtectData, never read back
  std::string_view entropy;      // this store's own text, so its blobs open only as this store
  std::size_t maxFileSize;       // files of 1 to this many bytes are loaded
  std::size_t minPlaintext;      // accepted plaintext on load
  std::size_t maxPlaintext;
  std::size_t maxSavePlaintext;   // larger plaintext is refused on save; 0 for no limit
  const base::Error* fixedError;  // the store's fixed error
  bool unprotectFailureIsFixed;   // a failed unseal gives the fixed error, not the system's
};

inline constexpr ProtectedStore subscriptionStore{.description = "FerroWind VPN subscription",
                                                  .entropy = FW_SUBSCRIPTION_ENTROPY,
                                                  .maxFileSize = 16384,
                                                  .minPlaintext = 1,
                                                  .maxPlaintext = 4096,
                                                  .maxSavePlaintext = 4096,
                                                  .fixedError = &errors::passwordVault,
                                                  .unprotectFailureIsFixed = false};
inline constexpr ProtectedStore configurationsStore{.description = "FerroWind VPN configurations",
                                                    .entropy = FW_CONFIGURATIONS_ENTROPY,
                                                    .maxFileSize = 163840,
                                                    .minPlaintext = 1,
                                                    .maxPlaintext = 163840,
                                                    .maxSavePlaintext = 159744,
                                                    .fixedError = &errors::passwordVault,
                                                    .unprotectFailureIsFixed = true};
// No separate plaintext limit: the JSON decoding refuses what does not fit.
inline constexpr ProtectedStore startupStore{.description = "FerroWind VPN",
                                             .entropy = FW_STARTUP_ENTROPY,
                                             .maxFileSize = 16383,
                                             .minPlaintext = 0,
                                             .maxPlaintext = SIZE_MAX,
                                             .maxSavePlaintext = 0,
                                             .fixedError = &errors::invalidStartupSettings,
                                             .unprotectFailureIsFixed = false};
static_assert(subscriptionStore.entropy.size() == 36);
static_assert(configurationsStore.entropy.size() == 36);
static_assert(startupStore.entropy.size() == 31);

// The longest subscription link the store keeps.
inline constexpr std::size_t maxLinkSize = 4096;

// Replaces `target` atomically with exactly `bytes` through platform::writeFileAtomically: a
// new ".vault-" temporary file in the same directory is written, flushed, closed and moved over
// the target (MoveFileExW with REPLACE_EXISTING | WRITE_THROUGH). The target is the old file or the
// whole new one; the temporary file does not outlive the call. The first failing step's error is
// returned.
base::Error savePrivate(platform::Files& files, const std::string& target, base::ByteView bytes);

// Seals `plaintext` for the store and replaces the file at `path` with the blob. Plaintext
// above the store's save limit gives its fixed error and leaves the file alone; a sealing
// error is the system's, unchanged. Every copy of the plaintext and the blob is zeroed.
base::Error sealToFile(const platform::Ports& ports, const std::string& path,
                       const ProtectedStore& store, base::ByteView plaintext);

// Reads and unseals the store's file. An open error is returned unchanged (callers treat
// platform::errors::notExist as an empty store); a file or plaintext of a size the store does
// not accept gives its fixed error; a failed unseal gives the system's error or, where the
// store says so, the fixed one. The plaintext blob is zeroed when it is released.
base::Result<platform::DataBlob> unsealFile(const platform::Ports& ports, const std::string& path,
                                            const ProtectedStore& store);

// The active subscription link in subscription-v2.bin; the empty link is sealed as one zero
// byte. A link of more than 4096 bytes gives errors::passwordVault and writes nothing.
base::Error saveLocalSubscription(const platform::Ports& ports, const std::string& path,
                                  std::string_view link);
base::Result<std::string> loadLocalSubscription(const platform::Ports& ports,
                                                const std::string& path);

// Zeroes and releases a blob of the data protection API (LocalFree).
using platform::freeBlob;

}  // namespace state
