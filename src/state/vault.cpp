#include "state/vault.h"

#include "base/crypto.h"
#include "state/errors.h"

namespace state {

base::Result<std::vector<std::uint8_t>> readVault(platform::Files& files, const std::string& path) {
  auto file = files.open(path, platform::OpenMode::read);
  if (!file) return base::fail(file.error());
  auto bytes = platform::readAtMost(**file, vaultReadLimit);
  (*file)->close();
  if (!bytes) return base::fail(bytes.error());
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

base::Result<base::SecretBuffer> VaultCipher::open(base::ByteView nonce, base::ByteView sealed,
                                                   base::ByteView additionalData) const {
  if (sealed.size() < base::aesGcmTagSize) return base::fail(base::errors::authenticationFailed);
  const std::size_t n = sealed.size() - base::aesGcmTagSize;
  return base::aesGcmOpen(key_, nonce, base::ByteView(sealed.data(), n),
                          base::ByteView(sealed.data() + n, base::aesGcmTagSize), additionalData);
}

base::Result<VaultCipher> vaultCipher(base::ByteView key) {
  if (key.size() != base::aesGcmKeySize) return base::fail(base::errors::invalidKeySize);
  VaultCipher cipher;
  cipher.key_ = base::SecretBuffer::copyOf(key);
  return cipher;
}

base::Result<std::string> openVault(base::ByteView password, base::ByteView data,
                                    base::SecretBuffer& key, base::SecretBuffer& salt) {
  const std::string_view text = data.text();
  if (data.size() < vaultMinSize || data.size() > vaultMaxSize || !text.starts_with(vaultMagic) ||
      data.data()[vaultMagic.size()] != vaultVersion)
    return base::fail(errors::passwordVault);

  salt = base::SecretBuffer::copyOf(base::ByteView(data.data() + vaultSaltOffset, vaultSaltSize));
  auto derived = base::pbkdf2Sha256(password, salt, vaultIterations, base::aesGcmKeySize);
  if (!derived) return base::fail(derived.error());
  key = std::move(*derived);

  auto cipher = vaultCipher(key);
  if (!cipher) {
    key.wipe();
    return base::fail(cipher.error());
  }
  auto plain = cipher->open(
      base::ByteView(data.data() + vaultNonceOffset, base::aesGcmNonceSize),
      base::ByteView(data.data() + vaultCiphertextOffset, data.size() - vaultCiphertextOffset),
      base::ByteView(data.data(), vaultNonceOffset));
  if (!plain) {
    key.wipe();
    if (base::is(plain.error(), base::errors::authenticationFailed))
      return base::fail(errors::passwordVault);
    return base::fail(plain.error());
  }
  std::string link(plain->view());
  plain->wipe();
  return link;
}

}  // namespace state
