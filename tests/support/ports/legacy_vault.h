// Legacy vaults as the old client wrote them (subscription.bin), for the tests that import one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/secret.h"

namespace testsupport {

// The salt and the nonce every made vault uses.
extern const std::vector<std::uint8_t> legacyVaultSalt;
extern const std::vector<std::uint8_t> legacyVaultNonce;

// PBKDF2 with 600000 iterations is slow: each password and salt is derived once per process.
const base::SecretBuffer& legacyVaultKey(const std::string& password,
                                         const std::vector<std::uint8_t>& salt);

// The vault's bytes holding `link`, sealed with `password`.
std::vector<std::uint8_t> makeLegacyVault(const std::string& link, const std::string& password);

}  // namespace testsupport
