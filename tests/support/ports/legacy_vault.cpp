/*
 * Builds a vault from a fixed salt and nonce, so the same link and password give the same bytes
 * each time. The key comes from a process-wide cache, and the link is sealed with the header as
 * additional data.
 */
#include "support/ports/legacy_vault.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "base/crypto.h"

namespace testsupport {

const std::vector<std::uint8_t> legacyVaultSalt = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                                   0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const std::vector<std::uint8_t> legacyVaultNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

const base::SecretBuffer& legacyVaultKey(const std::string& password,
                                         const std::vector<std::uint8_t>& salt) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::vector<std::uint8_t>>, base::SecretBuffer> keys;
  // Held during the derivation too, so threads asking for the same key wait instead of deriving it
  // twice.
  std::lock_guard lock(mu);
  auto it = keys.find({password, salt});
  if (it == keys.end()) {
    auto key = base::pbkdf2Sha256(password, salt, 600000, 32);
    // A failed derivation is cached as an empty buffer and not tried again.
    it = keys.emplace(std::make_pair(password, salt), key ? std::move(*key) : base::SecretBuffer())
             .first;
  }
  // Still valid after the lock is released: std::map never moves its entries, and none is erased.
  return it->second;
}

std::vector<std::uint8_t> makeLegacyVault(const std::string& link, const std::string& password) {
  const std::string magic = "FWVPN\x01";
  // 6 bytes of magic and 16 of salt.
  std::vector<std::uint8_t> header(22);
  std::copy(magic.begin(), magic.end(), header.begin());
  std::copy(legacyVaultSalt.begin(), legacyVaultSalt.end(), header.begin() + 6);
  auto sealed =
      base::aesGcmSeal(legacyVaultKey(password, legacyVaultSalt), legacyVaultNonce, link, header);
  if (!sealed) return {};
  // Header 22, nonce 12 and tag 16 make 50. A 100-byte link gives 150 bytes, with ciphertext from
  // 34 and the tag from 134.
  std::vector<std::uint8_t> out(50 + link.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(legacyVaultNonce.begin(), legacyVaultNonce.end(), out.begin() + 22);
  std::copy(sealed->ciphertext.begin(), sealed->ciphertext.end(), out.begin() + 34);
  std::copy(sealed->tag.begin(), sealed->tag.end(), out.begin() + 34 + link.size());
  return out;
}

}  // namespace testsupport
