#include "state/vault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "platform/errors.h"
#include "platform/ports.h"
#include "state/errors.h"
#include "support/ports/legacy_vault.h"
#include "support/ports/temp_dir.h"

namespace state {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string password = "old device pässword";
const Bytes& salt = testsupport::legacyVaultSalt;
const Bytes& nonce = testsupport::legacyVaultNonce;

const base::SecretBuffer& keyFor(const std::string& pass, const Bytes& s) {
  return testsupport::legacyVaultKey(pass, s);
}

// A vault as the old client wrote it.
Bytes makeVault(const std::string& link, const std::string& pass = password) {
  return testsupport::makeLegacyVault(link, pass);
}

TEST(OpenVault, DecryptsLinksOfEveryAllowedLength) {
  for (const std::string& link :
       {std::string(), std::string("https://sub1.example/sub/a"), std::string(4096, 'v')}) {
    SCOPED_TRACE(link.size());
    const Bytes vault = makeVault(link);
    EXPECT_EQ(vault.size(), 50 + link.size());
    base::SecretBuffer key, saltCopy;
    auto opened = openVault(password, vault, key, saltCopy);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, link);
    // Handed back for the caller to zero.
    EXPECT_EQ(key.view(), keyFor(password, salt).view());
    EXPECT_EQ(Bytes(saltCopy.begin(), saltCopy.end()), salt);
  }
}

TEST(OpenVault, RefusesBadShapesWithoutDerivingAKey) {
  const Bytes good = makeVault("https://x");
  struct Case {
    const char* name;
    Bytes data;
  };
  Bytes otherMagic = good;
  otherMagic[0] = 'X';
  Bytes version2 = good;
  version2[5] = 2;
  Bytes version0 = good;
  version0[5] = 0;
  const Case cases[] = {
      {"49 bytes", Bytes(good.begin(), good.begin() + 49)},
      {"4147 bytes",
       [&] {
         Bytes b = makeVault(std::string(4096, 'v'));
         b.push_back(0);
         return b;
       }()},
      {"empty", Bytes()},
      {"other magic", otherMagic},
      {"version 2", version2},
      {"version 0", version0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::SecretBuffer key, saltCopy;
    auto opened = openVault(password, c.data, key, saltCopy);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), errors::passwordVault);
    EXPECT_EQ(opened.error().text(), "could not open password vault");
    // Neither the salt was copied nor a key derived.
    EXPECT_TRUE(saltCopy.empty());
    EXPECT_TRUE(key.empty());
  }
}

TEST(OpenVault, AnyChangedByteOrAWrongPasswordFailsAuthentication) {
  const Bytes good = makeVault("https://sub1.example/sub/token");
  struct Case {
    const char* name;
    std::size_t offset;  // the byte flipped; SIZE_MAX: the last byte cut off
  };
  const Case cases[] = {
      {"salt", 6},        {"last salt byte", 21},   {"nonce", 22},
      {"ciphertext", 40}, {"tag", good.size() - 1}, {"truncated", SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    if (c.offset == SIZE_MAX) {
      bad.pop_back();
    } else {
      bad[c.offset] ^= 0x01;
    }
    base::SecretBuffer key, saltCopy;
    auto opened = openVault(password, bad, key, saltCopy);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), errors::passwordVault);
    EXPECT_TRUE(key.empty()) << "the key is zeroed on failure";
  }
  base::SecretBuffer key, saltCopy;
  auto wrong = openVault("not the password", good, key, saltCopy);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), errors::passwordVault);
}

TEST(ReadVault, ReadsAtMost4160Bytes) {
  testsupport::TempDir dir;
  platform::Files& files = *platform::systemPorts().files;
  const std::string path = dir.file(std::string(legacyVaultFileName));

  const Bytes vault = makeVault("https://kept");
  testsupport::writeFileBytes(path, std::string(vault.begin(), vault.end()));
  auto read = readVault(files, path);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, vault);

  Bytes longFile = makeVault(std::string(4096, 'v'));
  longFile.resize(5000, 'z');
  testsupport::writeFileBytes(path, std::string(longFile.begin(), longFile.end()));
  read = readVault(files, path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 4160u);
  base::SecretBuffer key, saltCopy;
  auto opened = openVault(password, *read, key, saltCopy);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), errors::passwordVault);
  EXPECT_TRUE(key.empty());

  auto missing = readVault(files, dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), platform::errors::notExist));
}

TEST(VaultCipher, TakesOnly32ByteKeys) {
  for (std::size_t size : {0, 16, 31, 33}) {
    auto cipher = vaultCipher(base::SecretBuffer(size));
    ASSERT_FALSE(cipher);
    EXPECT_EQ(cipher.error(), base::errors::invalidKeySize) << size;
  }
  const base::SecretBuffer& key = keyFor(password, salt);
  auto cipher = vaultCipher(key);
  ASSERT_TRUE(cipher);
  auto sealed = base::aesGcmSeal(key, nonce, std::string("text"), std::string("aad"));
  ASSERT_TRUE(sealed);
  Bytes withTag = sealed->ciphertext;
  withTag.insert(withTag.end(), sealed->tag.begin(), sealed->tag.end());
  auto opened = cipher->open(nonce, withTag, std::string("aad"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), "text");
  auto otherAad = cipher->open(nonce, withTag, std::string("AAD"));
  ASSERT_FALSE(otherAad);
  EXPECT_EQ(otherAad.error(), base::errors::authenticationFailed);
}

}  // namespace
}  // namespace state
