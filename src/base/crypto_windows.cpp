// The crypto interface over BCrypt (Windows builds).
#include "base/win/prelude.h"
// The prelude first: bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/crypto.h"
#include "base/win/scoped.h"

namespace base {

namespace {

constexpr NTSTATUS statusSuccess = 0;
constexpr NTSTATUS statusAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

// NTSTATUS is signed, and warning and error codes have the top bit set, which makes them negative.
// 0xC000A002 therefore fails here, while 0 and the positive informational codes pass.
bool succeeded(NTSTATUS status) {
  return status >= 0;
}

Error statusError(const char* what, NTSTATUS status) {
  char text[96];
  std::snprintf(text, sizeof text, "crypto: %s failed: 0x%08lX", what,
                static_cast<unsigned long>(status));
  return newError(text);
}

// The algorithm providers, opened once for the process and shared by all threads (BCrypt
// algorithm handles are safe for concurrent use once their properties are set).
struct Provider {
  // Null when opening or configuring failed; error then holds the reason. Users test the handle
  // before passing it to BCrypt.
  BCRYPT_ALG_HANDLE handle = nullptr;
  Error error;
};

Provider openProvider(LPCWSTR algorithm, ULONG flags, LPCWSTR chainingMode = nullptr) {
  Provider p;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&p.handle, algorithm, nullptr, flags);
  if (!succeeded(status)) {
    p.handle = nullptr;
    p.error = statusError("BCryptOpenAlgorithmProvider", status);
    return p;
  }
  if (chainingMode) {
    // BCrypt wants the size in bytes with the terminating null counted: "ChainingModeGCM" has 15
    // characters, which gives 16 * 2 = 32 bytes.
    const ULONG bytes = static_cast<ULONG>((wcslen(chainingMode) + 1) * sizeof(wchar_t));
    status =
        BCryptSetProperty(p.handle, BCRYPT_CHAINING_MODE,
                          reinterpret_cast<PUCHAR>(const_cast<LPWSTR>(chainingMode)), bytes, 0);
    if (!succeeded(status)) {
      // A provider without its chaining mode must not be used, so it is closed, and the exchange
      // leaves the null handle that callers test for.
      BCryptCloseAlgorithmProvider(std::exchange(p.handle, nullptr), 0);
      p.error = statusError("BCryptSetProperty(ChainingModeGCM)", status);
    }
  }
  return p;
}

// The function-local static runs openProvider once, even when several threads arrive first
// together. A failure is kept as well: later calls see the same null handle and do not try again.
const Provider& sha256Provider() {
  static const Provider p = openProvider(BCRYPT_SHA256_ALGORITHM, 0);
  return p;
}
// HMAC mode is chosen by a flag at opening, so this cannot share the plain SHA-256 handle.
// BCryptDeriveKeyPBKDF2 needs a provider opened this way.
const Provider& hmacSha256Provider() {
  static const Provider p = openProvider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return p;
}
const Provider& aesGcmProvider() {
  static const Provider p = openProvider(BCRYPT_AES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_GCM);
  return p;
}

// BCrypt takes non-const pointers for input it only reads, and wants a valid pointer for empty
// input too.
std::uint8_t emptyInput = 0;
// Hands over the view's own bytes without a copy, so the viewed memory must outlive the BCrypt
// call. For an empty view the caller passes a count of 0 next to the placeholder's address.
PUCHAR input(ByteView b) {
  return b.empty() ? &emptyInput : const_cast<PUCHAR>(b.data());
}

// ULONG has 32 bits on Windows, so in a 64-bit build a size of 4294967296 would become 0 in the
// cast. Sizes are checked here before they are cast.
bool fitsUlong(std::size_t n) {
  return n <= ULONG_MAX;
}

// The hash functions return a digest and have no way to return an Error, so a BCrypt failure ends
// the process instead of yielding a wrong digest.
[[noreturn]] void hashBroken(const char* what, NTSTATUS status) {
  std::fprintf(stderr, "crypto: SHA-256 failed in BCrypt: %s 0x%08lX\n", what,
               static_cast<unsigned long>(status));
  std::abort();
}

// The caller owns the returned handle and must destroy it. It is not null, since a failure does
// not return.
BCRYPT_HASH_HANDLE newHash() {
  const Provider& p = sha256Provider();
  if (!p.handle) hashBroken("BCryptOpenAlgorithmProvider", 0);
  BCRYPT_HASH_HANDLE h = nullptr;
  // No object buffer: BCrypt allocates it (Windows 7 and later).
  if (NTSTATUS s = BCryptCreateHash(p.handle, &h, nullptr, 0, nullptr, 0, 0); !succeeded(s))
    hashBroken("BCryptCreateHash", s);
  return h;
}

void hashData(BCRYPT_HASH_HANDLE h, ByteView data) {
  // BCryptHashData takes a ULONG count; larger inputs go in pieces.
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left) {
    // The piece is bounded before the cast, so the cast loses nothing. An input of 2.5 GiB takes
    // three calls, of 1, 1 and 0.5 GiB; an empty one takes none, so its possibly null pointer is
    // not passed on.
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(left, 1u << 30));
    if (NTSTATUS s = BCryptHashData(h, const_cast<PUCHAR>(p), n, 0); !succeeded(s))
      hashBroken("BCryptHashData", s);
    p += n;
    left -= n;
  }
}

// Ends the computation but leaves the handle to its owner, who must still destroy it.
Sha256Digest finishHash(BCRYPT_HASH_HANDLE h) {
  Sha256Digest digest{};
  if (NTSTATUS s = BCryptFinishHash(h, digest.data(), static_cast<ULONG>(digest.size()), 0);
      !succeeded(s))
    hashBroken("BCryptFinishHash", s);
  return digest;
}

using KeyHandle = win::Scoped<win::ClosedBy<BCRYPT_KEY_HANDLE, BCryptDestroyKey>>;
using HashHandle = win::Scoped<win::ClosedBy<BCRYPT_HASH_HANDLE, BCryptDestroyHash>>;

// Returns the shared sentinel errors, so callers can recognise them with is(). The key check
// matters because BCrypt itself accepts AES keys of several lengths.
Error checkGcmArguments(ByteView key, ByteView nonce) {
  if (key.size() != aesGcmKeySize) return errors::invalidKeySize;
  if (nonce.size() != aesGcmNonceSize) return errors::invalidNonceSize;
  return {};
}

// A key object for the GCM provider; BCrypt copies the key bytes into it.
Error gcmKey(ByteView key, KeyHandle& out) {
  const Provider& p = aesGcmProvider();
  if (!p.handle) return p.error;
  NTSTATUS s = BCryptGenerateSymmetricKey(p.handle, out.put(), nullptr, 0, input(key),
                                          static_cast<ULONG>(key.size()), 0);
  if (!succeeded(s)) {
    out.release();  // nothing was made
    return statusError("BCryptGenerateSymmetricKey", s);
  }
  return {};
}

// The GCM parameters of one call; the tag is written (seal) or checked (open) in place.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcmInfo(ByteView nonce, ByteView additionalData,
                                              AesGcmTag& tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // The macro clears the structure and sets its size and version, so it must come before the
  // fields are filled in.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  // The structure only borrows the nonce, the additional data and the tag. All three must stay in
  // place until the encrypt or decrypt call has returned.
  info.pbNonce = input(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = additionalData.empty() ? nullptr : input(additionalData);
  info.cbAuthData = static_cast<ULONG>(additionalData.size());
  info.pbTag = tag.data();
  info.cbTag = static_cast<ULONG>(tag.size());
  return info;
}

}  // namespace

Sha256Digest sha256(ByteView data) {
  const HashHandle h(newHash());
  hashData(h.get(), data);
  return finishHash(h.get());
}

Sha256::Sha256() : state_(newHash()) {}

Sha256::~Sha256() {
  if (state_) BCryptDestroyHash(state_);
}

// The source is left with a null handle, which its destructor skips and which update and finish
// replace with a new hash.
Sha256::Sha256(Sha256&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test a self-move would destroy the handle and then store it again.
  if (this != &other) {
    if (state_) BCryptDestroyHash(state_);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

Sha256& Sha256::update(ByteView data) {
  if (!state_) state_ = newHash();  // a moved-from object starts over
  hashData(state_, data);
  return *this;
}

Sha256Digest Sha256::finish() {
  // For a moved-from object this gives the digest of empty input.
  if (!state_) state_ = newHash();
  Sha256Digest digest = finishHash(state_);
  // A finished hash object cannot take more data; start a fresh one.
  BCryptDestroyHash(state_);
  state_ = newHash();
  return digest;
}

// An empty span succeeds without calling BCrypt. After a failure, earlier pieces may already be
// filled, so the buffer must not be used.
Error randomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
    // The system-preferred generator is selected by the flag and requires a null algorithm handle.
    NTSTATUS s = BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!succeeded(s)) return statusError("BCryptGenRandom", s);
    out = out.subspan(n);
  }
  return {};
}

Result<SecretBuffer> pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                  std::size_t keyLength) {
  // These limits also guard the casts below: a key length up to INT_MAX fits a ULONG, and the
  // password and salt are checked on their own.
  if (iterations < 1 || iterations > static_cast<std::uint32_t>(INT_MAX) || keyLength < 1 ||
      keyLength > static_cast<std::size_t>(INT_MAX) || !fitsUlong(password.size()) ||
      !fitsUlong(salt.size()))
    return fail(errors::invalidKdfParameters);
  const Provider& p = hmacSha256Provider();
  if (!p.handle) return fail(p.error);
  SecretBuffer key(keyLength);
  NTSTATUS s = BCryptDeriveKeyPBKDF2(p.handle, input(password), static_cast<ULONG>(password.size()),
                                     input(salt), static_cast<ULONG>(salt.size()), iterations,
                                     key.data(), static_cast<ULONG>(keyLength), 0);
  if (!succeeded(s)) {
    key.wipe();
    return fail(statusError("BCryptDeriveKeyPBKDF2", s));
  }
  return key;
}

// A nonce must not be used twice with the same key, or GCM loses its protection. Nothing here
// detects a repeat; the caller has to ensure it.
Result<AesGcmSealed> aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext,
                                ByteView additionalData) {
  if (Error e = checkGcmArguments(key, nonce)) return fail(e);
  if (!fitsUlong(plaintext.size())) return fail(newError("crypto: plaintext too large"));
  if (!fitsUlong(additionalData.size())) return fail(newError("crypto: additional data too large"));
  KeyHandle k;
  if (Error e = gcmKey(key, k)) return fail(e);

  AesGcmSealed sealed;
  // GCM output is as long as its input, since the tag is stored separately.
  sealed.ciphertext.resize(plaintext.size());
  auto info = gcmInfo(nonce, additionalData, sealed.tag);
  // With a null output pointer BCryptEncrypt only reports the needed size. An empty plaintext
  // therefore gets this byte as its output, so that the tag is still computed.
  std::uint8_t emptyOutput = 0;
  ULONG written = 0;
  NTSTATUS s =
      BCryptEncrypt(k.get(), input(plaintext), static_cast<ULONG>(plaintext.size()), &info, nullptr,
                    0, plaintext.empty() ? &emptyOutput : sealed.ciphertext.data(),
                    static_cast<ULONG>(sealed.ciphertext.size()), &written, 0);
  if (!succeeded(s)) return fail(statusError("BCryptEncrypt", s));
  if (written != plaintext.size()) return fail(newError("crypto: BCryptEncrypt: short output"));
  return sealed;
}

Result<SecretBuffer> aesGcmOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                                ByteView additionalData) {
  if (Error e = checkGcmArguments(key, nonce)) return fail(e);
  // The tag is copied into a fixed-size array below, which a longer one would overrun.
  if (tag.size() != aesGcmTagSize) return fail(errors::invalidTagSize);
  if (!fitsUlong(ciphertext.size())) return fail(newError("crypto: ciphertext too large"));
  if (!fitsUlong(additionalData.size())) return fail(newError("crypto: additional data too large"));
  KeyHandle k;
  if (Error e = gcmKey(key, k)) return fail(e);

  AesGcmTag expected{};
  // BCrypt takes the tag through a non-const pointer, so it gets a copy instead of the caller's
  // bytes.
  std::copy(tag.begin(), tag.end(), expected.begin());
  auto info = gcmInfo(nonce, additionalData, expected);

  SecretBuffer plain(ciphertext.size());
  std::uint8_t emptyOutput = 0;
  ULONG written = 0;
  NTSTATUS s = BCryptDecrypt(k.get(), input(ciphertext), static_cast<ULONG>(ciphertext.size()),
                             &info, nullptr, 0, plain.empty() ? &emptyOutput : plain.data(),
                             static_cast<ULONG>(plain.size()), &written, 0);
  // Stricter than succeeded(): plaintext is released only for status 0 and a full-length result,
  // not for an informational status.
  if (s == statusSuccess && written == ciphertext.size()) return plain;
  // Wine writes the plaintext into the output buffer even when the tag does not match, and
  // nothing promises Windows leaves it untouched: wipe it on every failure.
  plain.wipe();
  if (s == statusAuthTagMismatch) return fail(errors::authenticationFailed);
  if (!succeeded(s)) return fail(statusError("BCryptDecrypt", s));
  return fail(newError("crypto: BCryptDecrypt: short output"));
}

}  // namespace base
