// The crypto interface over OpenSSL's libcrypto (native builds).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/crypto.h"

namespace base {

namespace {

// Pointers for empty inputs: the EVP calls want a valid pointer even for zero bytes.
const std::uint8_t emptyInput = 0;
// When the result points at emptyInput, the length passed beside it is 0, so the byte there only
// supplies an address.
const unsigned char* nonNull(ByteView b) {
  return b.empty() ? &emptyInput : b.data();
}

// The library's first queued error, as "crypto: <what>: <reason>"; the queue is cleared so
// that no stale entry reaches a later call on this thread.
Error libraryError(const char* what) {
  // Stays in place when the queue is empty, because ERR_get_error then returns 0 and nothing
  // overwrites the buffer.
  char reason[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return newError(std::string("crypto: ") + what + ": " + reason);
}

// sha256 and Sha256 return bare values with no room for an Error, so their failures end here;
// noreturn lets callers carry on without a fallback path.
[[noreturn]] void hashBroken() {
  std::fputs("crypto: SHA-256 failed in libcrypto\n", stderr);
  std::abort();
}

// Guards each static_cast<int> of a length: with a 32-bit int, 2147483647 passes and 2147483648,
// which the cast would turn negative, is refused.
bool fitsInt(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX);
}

// Must run before gcmContext, which hands the key to OpenSSL as a bare pointer: a key shorter than
// 32 bytes would be read past its end.
Error checkGcmArguments(ByteView key, ByteView nonce) {
  if (key.size() != aesGcmKeySize) return errors::invalidKeySize;
  if (nonce.size() != aesGcmNonceSize) return errors::invalidNonceSize;
  return {};
}

// Lets unique_ptr release the context on every early return of the seal and open paths.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// A GCM context keyed for encryption or decryption, with the additional data already fed in.
Result<CipherContext> gcmContext(bool encrypt, ByteView key, ByteView nonce,
                                 ByteView additionalData) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(libraryError("EVP_CIPHER_CTX_new"));
  const int enc = encrypt ? 1 : 0;
  // The order matters: the cipher is chosen first, without key or nonce, because the nonce length
  // can only be set on a context that has a cipher. Key and nonce are loaded last, so the nonce is
  // read with the length just set.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1)
    return fail(libraryError("AES-GCM setup"));
  if (!additionalData.empty()) {
    if (!fitsInt(additionalData.size())) return fail(newError("crypto: additional data too large"));
    int written = 0;
    // A null output pointer marks the input as additional data: it enters the tag but yields no
    // output. It has to be fed before any plaintext or ciphertext.
    if (EVP_CipherUpdate(ctx.get(), nullptr, &written, additionalData.data(),
                         static_cast<int>(additionalData.size())) != 1)
      return fail(libraryError("AES-GCM additional data"));
  }
  return ctx;
}

}  // namespace

Sha256Digest sha256(ByteView data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(nonNull(data), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    hashBroken();
  return digest;
}


namespace {
// Returns a context ready for updates; the caller owns it and frees it with EVP_MD_CTX_free.
EVP_MD_CTX* newDigest() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) hashBroken();
  return ctx;
}
}  // namespace

Sha256::Sha256() : state_(newDigest()) {}

// A moved-from object holds null here, which EVP_MD_CTX_free accepts.
Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_));
}

Sha256::Sha256(Sha256&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    // The self-assignment check above matters: without it, this would free the context and the
    // next line would store the dangling pointer again.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_));
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

Sha256& Sha256::update(ByteView data) {
  if (!state_) state_ = newDigest();  // a moved-from object starts over
  // Zero bytes leave the hash unchanged, so an empty view, whose pointer may be null, never
  // reaches the library.
  if (!data.empty() &&
      EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data.data(), data.size()) != 1)
    hashBroken();
  return *this;
}

Sha256Digest Sha256::finish() {
  // On a moved-from object this gives the digest of empty input.
  if (!state_) state_ = newDigest();
  auto* ctx = static_cast<EVP_MD_CTX*>(state_);
  Sha256Digest digest{};
  unsigned int length = 0;
  // Final ends the context's use for the current message; initialising it again lets the next
  // update() start a new one without another allocation.
  if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1 || length != digest.size() ||
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
    hashBroken();
  return digest;
}

Error randomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; large requests go in pieces.
  while (!out.empty()) {
    // 2^30 bytes fit an int. A request of 2.5 * 2^30 bytes takes three rounds: 2^30, 2^30 and
    // 2^29. If a later round fails, the earlier pieces stay filled, so out is usable only when the
    // returned Error is empty.
    const std::size_t n = std::min<std::size_t>(out.size(), 1u << 30);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return libraryError("RAND_bytes");
    out = out.subspan(n);
  }
  return {};
}

Result<SecretBuffer> pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                  std::size_t keyLength) {
  // All limits are checked before the casts to int below; an empty password or salt is accepted.
  if (iterations < 1 || iterations > static_cast<std::uint32_t>(INT_MAX) || keyLength < 1 ||
      !fitsInt(keyLength) || !fitsInt(password.size()) || !fitsInt(salt.size()))
    return fail(errors::invalidKdfParameters);
  SecretBuffer key(keyLength);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(nonNull(password)),
                        static_cast<int>(password.size()), nonNull(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(keyLength), key.data()) != 1) {
    key.wipe();
    return fail(libraryError("PKCS5_PBKDF2_HMAC"));
  }
  return key;
}

Result<AesGcmSealed> aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext,
                                ByteView additionalData) {
  if (Error e = checkGcmArguments(key, nonce)) return fail(e);
  if (!fitsInt(plaintext.size())) return fail(newError("crypto: plaintext too large"));
  auto ctx = gcmContext(true, key, nonce, additionalData);
  if (!ctx) return fail(ctx.error());
  AesGcmSealed sealed;
  // GCM is a stream mode: the ciphertext is as long as the plaintext, and Final adds nothing.
  sealed.ciphertext.resize(plaintext.size());
  // Stays 0 for empty plaintext, where the update is skipped, so the offset and the length sum
  // below still hold.
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx->get(), sealed.ciphertext.data(), &written, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1)
    return fail(libraryError("AES-GCM encrypt"));
  int tail = 0;
  // The tag exists only after Final, so it is fetched last. For 20 bytes of plaintext, written is
  // 20 and tail 0, which matches the size.
  if (EVP_EncryptFinal_ex(ctx->get(), sealed.ciphertext.data() + written, &tail) != 1 ||
      static_cast<std::size_t>(written + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(sealed.tag.size()),
                          sealed.tag.data()) != 1)
    return fail(libraryError("AES-GCM tag"));
  return sealed;
}

Result<SecretBuffer> aesGcmOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                                ByteView additionalData) {
  if (Error e = checkGcmArguments(key, nonce)) return fail(e);
  if (tag.size() != aesGcmTagSize) return fail(errors::invalidTagSize);
  if (!fitsInt(ciphertext.size())) return fail(newError("crypto: ciphertext too large"));
  auto ctx = gcmContext(false, key, nonce, additionalData);
  if (!ctx) return fail(ctx.error());
  // OpenSSL decrypts before it checks the tag, so the buffer holds unauthenticated plaintext
  // until Final succeeds; every failure below wipes it.
  SecretBuffer plain(ciphertext.size());
  int written = 0;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx->get(), plain.data(), &written, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1) {
    plain.wipe();
    return fail(libraryError("AES-GCM decrypt"));
  }
  // The control call takes a non-const pointer, so the tag is copied; the size check above ensures
  // it fits exactly.
  AesGcmTag expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  // Final compares against this tag, so it must be set before that call.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()),
                          expected.data()) != 1) {
    plain.wipe();
    return fail(libraryError("AES-GCM tag"));
  }
  int tail = 0;
  std::uint8_t scratch[16];  // Final writes nothing for GCM; keep it off an empty buffer.
  if (EVP_DecryptFinal_ex(ctx->get(), scratch, &tail) != 1) {
    plain.wipe();
    // This path returns a fixed error instead of going through libraryError, so it has to empty
    // the queue itself.
    ERR_clear_error();
    return fail(errors::authenticationFailed);
  }
  return plain;
}

}  // namespace base
