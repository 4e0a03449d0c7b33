// The legacy password vault, subscription.bin: read once to import its link, never written.
//
// Layout: "FWVPN", version 1, a 16-byte salt, a 12-byte nonce, then the AES-256-GCM ciphertext
// of the link (0 to 4096 bytes) and its 16-byte tag. The key is PBKDF2-HMAC-SHA256 of the old
// device password over the salt (600000 iterations); the first 22 bytes are additional data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "platform/files.h"

namespace state {

inline constexpr std::string_view legacyVaultFileName = "subscription.bin";
inline constexpr std::string_view vaultMagic = "FWVPN";
inline constexpr std::uint8_t vaultVersion = 1;
inline constexpr std::size_t vaultSaltOffset = 6;
inline constexpr std::size_t vaultSaltSize = 16;
inline constexpr std::size_t vaultNonceOffset = 22;
inline constexpr std::size_t vaultCiphertextOffset = 34;
inline constexpr std::size_t vaultMinSize = 50;    // the empty link
inline constexpr std::size_t vaultMaxSize = 4146;  // a link of 4096 bytes
inline constexpr std::size_t vaultReadLimit = 4160;
inline constexpr std::uint32_t vaultIterations = 600000;

// At most the first 4160 bytes of the vault; an open or read error is returned unchanged.
base::Result<std::vector<std::uint8_t>> readVault(platform::Files& files, const std::string& path);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, holding its own copy of the key.
class VaultCipher {
 public:
  // Authenticates and decrypts ciphertext followed by its tag; a tag that does not match fails
  // with base::errors::authenticationFailed.
  base::Result<base::SecretBuffer> open(base::ByteView nonce, base::ByteView sealed,
                                        base::ByteView additionalData) const;

 private:
  friend base::Result<VaultCipher> vaultCipher(base::ByteView key);
  base::SecretBuffer key_;
};

// A cipher for a 32-byte key, or the cipher library's error.
base::Result<VaultCipher> vaultCipher(base::ByteView key);

// Decrypts the link in the vault's bytes with the old device password. Data of the wrong size,
// magic or version, and a failed authentication, give errors::passwordVault; a key derivation
// or cipher error is returned unchanged. The derived key and the copy of the salt are handed
// back in `key` and `salt` (buffers that zero themselves); the key is zeroed when the call
// fails after deriving it.
base::Result<std::string> openVault(base::ByteView password, base::ByteView data,
                                    base::SecretBuffer& key, base::SecretBuffer& salt);

}  // namespace state
