// The cryptography the client needs, on both targets: SHA-256, the system's random source,
// PBKDF2-HMAC-SHA256 and AES-256-GCM. BCrypt serves on Windows, OpenSSL's libcrypto natively.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace base {

namespace errors {
// The GCM tag did not match: wrong key, or altered ciphertext, tag, nonce or additional data.
inline const Error authenticationFailed = Error::make("cipher: message authentication failed");
// Argument sizes the primitives do not take.
inline const Error invalidKeySize = Error::make("crypto: invalid key size");
inline const Error invalidNonceSize = Error::make("crypto: invalid nonce size");
inline const Error invalidTagSize = Error::make("crypto: invalid tag size");
inline const Error invalidKdfParameters = Error::make("crypto: invalid key derivation parameters");
}  // namespace errors

inline constexpr std::size_t sha256Size = 32;
inline constexpr std::size_t aesGcmKeySize = 32;
inline constexpr std::size_t aesGcmNonceSize = 12;
inline constexpr std::size_t aesGcmTagSize = 16;

using Sha256Digest = std::array<std::uint8_t, sha256Size>;
using AesGcmTag = std::array<std::uint8_t, aesGcmTagSize>;

// SHA-256 of the bytes. The primitive cannot fail on a working system; if the library does,
// the process aborts rather than return a digest that is not one.
Sha256Digest sha256(ByteView data);
// The same as 64 lower-case hexadecimal digits.
std::string sha256Hex(ByteView data);
// A digest as lower-case hexadecimal digits.
std::string digestHex(const Sha256Digest& digest);

// SHA-256 over data that arrives in pieces. After finish() the object starts over.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(ByteView data);
  Sha256Digest finish();

 private:
  void* state_ = nullptr;
};

// Fills out from the operating system's cryptographic random source.
Error randomBytes(std::span<std::uint8_t> out);

// PBKDF2 with HMAC-SHA256. iterations and keyLength must be at least 1 (and fit an int).
Result<SecretBuffer> pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                  std::size_t keyLength);

struct AesGcmSealed {
  std::vector<std::uint8_t> ciphertext;
  AesGcmTag tag{};
};

// AES-256-GCM with a 32-byte key, a 12-byte nonce and a 16-byte tag. A nonce must never be
// used twice with one key.
Result<AesGcmSealed> aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext,
                                ByteView additionalData);
// Authenticates and decrypts. A tag that does not match yields errors::authenticationFailed;
// on any failure no plaintext is returned and every byte of it written so far is zeroed.
Result<SecretBuffer> aesGcmOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                                ByteView additionalData);

}  // namespace base
