/*
 * Checks the hash, random, key derivation and AES-256-GCM functions against known answers and
 * against their rules for sizes and altered input. Byte values are written as hex text: fromHex
 * turns them into inputs and toHex turns results back for comparison. The tables feed the
 * known-answer tests, and some tests also pick entries by index, so the order of those tables
 * matters. One test installs a hook that sees secret blocks as they are released, and the last one
 * feeds a derived key into the cipher.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace base {
namespace {

// Expects lower-case hex of even length and does not check it. Each pair gives one byte, high
// digit first: "2f" is 2 << 4 | 15 = 47.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    return static_cast<std::uint8_t>(c - 'a' + 10);
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

// The inverse of fromHex, also in lower case, so results compare equal to the table texts as
// strings.
std::string toHex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

// --- SHA-256 -------------------------------------------------------------------------------

struct HashCase {
  std::string input;
  const char* digest;
};

// MovedObjectsKeepWorking uses the first two entries by index, so new cases belong at the end.
const HashCase hashCases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // 448 bits: the padding spills into a second block.
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
     "pqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
};

TEST(Sha256, KnownAnswers) {
  for (const HashCase& c : hashCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sha256Hex(c.input), c.digest);
    EXPECT_EQ(digestHex(sha256(c.input)), c.digest);
    // This goes through the test's own hex conversion, so an error in digestHex cannot hide a
    // wrong digest.
    EXPECT_EQ(toHex(sha256(c.input)), c.digest);
  }
}

TEST(Sha256, IncrementalMatchesOneShotAtEverySplit) {
  for (const HashCase& c : hashCases) {
    SCOPED_TRACE(c.input);
    // One object serves every split of an input, so each round also relies on the finish before it
    // having reset the state.
    Sha256 h;
    // Both ends are included, where one of the two updates gets an empty piece: "abc" is split at
    // 0, 1, 2 and 3.
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      const std::string_view s = c.input;
      h.update(s.substr(0, split)).update(s.substr(split));
      ASSERT_EQ(digestHex(h.finish()), c.digest) << "split at " << split;  // finish restarts
    }
  }
}

TEST(Sha256, OneMillionA) {
  const std::string expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  const std::string thousand(1000, 'a');
  Sha256 h;
  // 1000 times 1000 bytes make the million. Since 1000 is 15 blocks of 64 bytes plus 40, the
  // updates start at changing offsets within a block.
  for (int i = 0; i < 1000; ++i) h.update(thousand);
  EXPECT_EQ(digestHex(h.finish()), expected);
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')), expected);
}

TEST(Sha256, MovedObjectsKeepWorking) {
  Sha256 a;
  a.update("ab");
  // The move must carry the half-fed state along: "ab" from a and "c" from b together give the
  // digest of "abc".
  Sha256 b(std::move(a));
  b.update("c");
  EXPECT_EQ(digestHex(b.finish()), hashCases[1].digest);
  // The finish above restarted b, so a takes over a fresh state and needs the whole "abc" again.
  a = std::move(b);
  EXPECT_EQ(digestHex(a.update("abc").finish()), hashCases[1].digest);
  EXPECT_EQ(digestHex(b.finish()), hashCases[0].digest);  // a moved-from object starts over
}

// --- random --------------------------------------------------------------------------------

TEST(RandomBytes, FillsExactlyTheSpanAndDiffersBetweenCalls) {
  for (std::size_t n : {1u, 31u, 256u, 4099u}) {
    SCOPED_TRACE(n);
    // Guards around the span must stay untouched; every byte inside must be written. A byte
    // that stays zero in all of eight fills has odds of 2^-64.
    std::vector<std::uint8_t> buffer(n + 16, 0xC3);
    // Gathers the bits of all eight fills, so a byte passes if it was nonzero in at least one of
    // them.
    std::vector<std::uint8_t> seenNonZero(n, 0);
    std::vector<std::uint8_t> previous;
    for (int round = 0; round < 8; ++round) {
      // Clears the span but not the guards, so that bytes left from the round before cannot pass
      // for newly written ones.
      std::fill(buffer.begin() + 8, buffer.end() - 8, 0);
      // The function returns an error, and false means that there was none.
      ASSERT_FALSE(randomBytes(std::span(buffer).subspan(8, n)));
      for (std::size_t i = 0; i < n; ++i) seenNonZero[i] |= buffer[8 + i];
      std::vector<std::uint8_t> current(buffer.begin() + 8, buffer.end() - 8);
      // Short fills may repeat by chance, a single byte once in 256 times, so only longer ones are
      // compared. In the first round previous is still empty and differs by its size.
      if (n >= 16) {
        EXPECT_NE(current, previous);
      }
      previous = std::move(current);
    }
    // The span covers bytes 8 to 8 + n - 1; a write past either end would change one of the eight
    // guard bytes there.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 8, [](auto b) { return b == 0xC3; }));
    EXPECT_TRUE(std::all_of(buffer.end() - 8, buffer.end(), [](auto b) { return b == 0xC3; }));
    EXPECT_TRUE(std::all_of(seenNonZero.begin(), seenNonZero.end(), [](auto b) { return b != 0; }));
  }
  // An empty span is not an error.
  EXPECT_FALSE(randomBytes({}));
}

// --- PBKDF2 --------------------------------------------------------------------------------

struct KdfCase {
  // Password and salt are std::string because they may hold zero bytes: "pass\0word" is given with
  // its length of 9, and a plain C string would end after "pass".
  std::string password;
  std::string salt;
  std::uint32_t iterations;
  // In bytes, so the hex text in key is twice as long: 64 bytes are 128 digits.
  std::size_t keyLength;
  const char* key;
};

// SHA-256 yields 32 bytes per block, so a length of 64 takes two full blocks, 40 takes one and 8
// bytes of the next, and 16 takes half of one.
const KdfCase kdfCases[] = {
    // RFC 7914, section 11.
    {"passwd", "salt", 1, 64,
     "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
     "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
    {"Password", "NaCl", 80000, 64,
     "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
     "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    // The RFC 6070 inputs with HMAC-SHA256: one block, a truncated block, several blocks.
    {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
    {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
    {"password", "salt", 4096, 32,
     "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
     "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
    {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
     "89b69d0516f829893c696226650a8687"},
    {"", "salt", 1, 32, "f135c27993baf98773c5cdb40a5706ce6a345cde61b000a67858650cd6a324d7"},
};

TEST(Pbkdf2Sha256, KnownAnswers) {
  for (const KdfCase& c : kdfCases) {
    SCOPED_TRACE(c.password + " / " + std::to_string(c.iterations));
    auto key = pbkdf2Sha256(c.password, c.salt, c.iterations, c.keyLength);
    // Stops the test on failure, as the lines below dereference the result.
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->size(), c.keyLength);
    EXPECT_EQ(toHex(*key), c.key);
  }
}

TEST(Pbkdf2Sha256, VaultStrengthDerivation) {
  // The legacy vault's parameters: a UTF-8 password, a 16-byte salt, 600000 iterations.
  std::vector<std::uint8_t> salt(16);
  // The salt is the bytes 0 to 15 in order.
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  // The password is hashed as the bytes of this literal, so the expected key holds only if the
  // source is compiled as UTF-8.
  auto key = pbkdf2Sha256("旧的密码", salt, 600000, 32);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(toHex(*key), "150af7085700d445fd7edf5b5435305726406e4e1fa506be8c5c058597f82df7");
}

TEST(Pbkdf2Sha256, RefusesDegenerateParameters) {
  struct Case {
    std::uint32_t iterations;
    std::size_t keyLength;
  };
  // Zero iterations, zero length and both together must be refused with an error and not produce
  // some key.
  for (const Case& c : {Case{0, 32}, Case{1, 0}, Case{0, 0}}) {
    SCOPED_TRACE(std::to_string(c.iterations) + "," + std::to_string(c.keyLength));
    auto key = pbkdf2Sha256("pw", "salt", c.iterations, c.keyLength);
    ASSERT_FALSE(key);
    EXPECT_TRUE(is(key.error(), errors::invalidKdfParameters));
  }
}

// --- AES-256-GCM ---------------------------------------------------------------------------

struct GcmCase {
  const char* name;
  const char* key;
  // 24 hex digits for 12 bytes; the tag below has 32 digits for 16 bytes. Other sizes are refused,
  // as WrongSizesAreRefusedBeforeAnyWork shows.
  const char* nonce;
  const char* plaintext;
  const char* additionalData;
  const char* ciphertext;
  const char* tag;
};

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13 to 16 (AES-256).
const char* const mvKey = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const char* const mvNonce = "cafebabefacedbaddecaf888";
// The tamper test takes entry 3 by index, as it needs a case with both ciphertext and additional
// data to alter.
const GcmCase gcmCases[] = {
    {"13: empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14: one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15: four blocks", mvKey, mvNonce,
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"16: partial block with additional data", mvKey, mvNonce,
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, SealKnownAnswers) {
  for (const GcmCase& c : gcmCases) {
    SCOPED_TRACE(c.name);
    // Seal returns the ciphertext and the tag apart, so each is compared on its own.
    auto sealed = aesGcmSeal(fromHex(c.key), fromHex(c.nonce), fromHex(c.plaintext),
                             fromHex(c.additionalData));
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(toHex(sealed->ciphertext), c.ciphertext);
    EXPECT_EQ(toHex(sealed->tag), c.tag);
  }
}

TEST(AesGcm, OpenKnownAnswers) {
  for (const GcmCase& c : gcmCases) {
    SCOPED_TRACE(c.name);
    // Open takes the tag as its own argument and gives out the plaintext only if that tag matches.
    auto plain = aesGcmOpen(fromHex(c.key), fromHex(c.nonce), fromHex(c.ciphertext), fromHex(c.tag),
                            fromHex(c.additionalData));
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(toHex(*plain), c.plaintext);
  }
}

// Released SecretBuffer blocks, recorded by the release hook while a test runs.
struct Release {
  // The size is what links a released block to the output of a call, as nothing else about the
  // block is recorded.
  std::size_t size;
  bool zero;
};
// A global, because the hook is a plain function and cannot carry a pointer to the test's list.
// While this is null, releases are not recorded.
std::vector<Release>* releases = nullptr;
// The bytes are scanned during the call, while the block is still there; afterwards only the
// result is kept.
void recordRelease(const std::uint8_t* data, std::size_t size) {
  if (releases)
    releases->push_back({size, std::all_of(data, data + size, [](auto b) { return b == 0; })});
}

TEST(AesGcm, TamperedInputsAreRefusedAndTheOutputWiped) {
  const GcmCase& good = gcmCases[3];
  struct Inputs {
    std::vector<std::uint8_t> key, nonce, ciphertext, tag, additionalData;
  };
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*tamper)(Inputs&);
  };
  // Each case alters one input and leaves the other four correct, so a refusal can be traced to
  // that input.
  const Case cases[] = {
      {"tag, first byte", [](Inputs& in) { in.tag.front() ^= 0x01; }},
      {"tag, last byte", [](Inputs& in) { in.tag.back() ^= 0x80; }},
      {"ciphertext, first byte", [](Inputs& in) { in.ciphertext.front() ^= 0x01; }},
      {"ciphertext, last byte", [](Inputs& in) { in.ciphertext.back() ^= 0x01; }},
      {"ciphertext, truncated", [](Inputs& in) { in.ciphertext.pop_back(); }},
      {"ciphertext, extended", [](Inputs& in) { in.ciphertext.push_back(0); }},
      {"additional data, one bit", [](Inputs& in) { in.additionalData[5] ^= 0x04; }},
      {"additional data, missing", [](Inputs& in) { in.additionalData.clear(); }},
      {"additional data, extended", [](Inputs& in) { in.additionalData.push_back(0); }},
      {"nonce", [](Inputs& in) { in.nonce[11] ^= 0x01; }},
      {"key", [](Inputs& in) { in.key[0] ^= 0x01; }},
  };
  std::vector<Release> seen;
  releases = &seen;
  setSecretReleaseHook(recordRelease);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in{fromHex(good.key), fromHex(good.nonce), fromHex(good.ciphertext), fromHex(good.tag),
              fromHex(good.additionalData)};
    c.tamper(in);
    // Forgets the blocks of the case before, so a size found below belongs to this call.
    seen.clear();
    auto plain = aesGcmOpen(in.key, in.nonce, in.ciphertext, in.tag, in.additionalData);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(is(plain.error(), errors::authenticationFailed)) << plain.error().text();
    // The decrypted bytes (the library writes them before it checks the tag) lived in a
    // SecretBuffer that was zeroed before being freed.
    const bool outputReleased = std::any_of(
        seen.begin(), seen.end(), [&](const Release& r) { return r.size == in.ciphertext.size(); });
    // The output is as long as the ciphertext passed in, so the search uses the altered size: from
    // the 60 bytes of this entry, 59 when truncated and 61 when extended.
    EXPECT_TRUE(outputReleased);
    // Covers every secret block released during the call, not only the output.
    for (const Release& r : seen) EXPECT_TRUE(r.zero);
  }
  setSecretReleaseHook(nullptr);
  releases = nullptr;
}

TEST(AesGcm, WrongSizesAreRefusedBeforeAnyWork) {
  struct Case {
    std::size_t key, nonce, tag;
    // A pointer, so that the loop can tell the tag cases apart by address.
    const Error* expected;
  };
  // Each row has one wrong size, so the expected error is clear. Only a 32-byte key, a 12-byte
  // nonce and a 16-byte tag are accepted; 16 and 24 bytes are valid AES key sizes but do not fit
  // AES-256.
  const Case cases[] = {
      {0, 12, 16, &errors::invalidKeySize},   {16, 12, 16, &errors::invalidKeySize},
      {24, 12, 16, &errors::invalidKeySize},  {31, 12, 16, &errors::invalidKeySize},
      {33, 12, 16, &errors::invalidKeySize},  {32, 0, 16, &errors::invalidNonceSize},
      {32, 8, 16, &errors::invalidNonceSize}, {32, 16, 16, &errors::invalidNonceSize},
      {32, 12, 0, &errors::invalidTagSize},   {32, 12, 12, &errors::invalidTagSize},
      {32, 12, 15, &errors::invalidTagSize},  {32, 12, 17, &errors::invalidTagSize},
  };
  const std::vector<std::uint8_t> data(40, 0x11);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + "/" + std::to_string(c.nonce) + "/" +
                 std::to_string(c.tag));
    const std::vector<std::uint8_t> key(c.key, 1), nonce(c.nonce, 2), tag(c.tag, 3);
    auto plain = aesGcmOpen(key, nonce, data, tag, "aad");
    ASSERT_FALSE(plain);
    EXPECT_TRUE(is(plain.error(), *c.expected)) << plain.error().text();
    // In the tag rows the key and nonce have the right size, so seal would succeed and there is no
    // error to compare.
    if (c.expected != &errors::invalidTagSize) {  // seal produces its own tag
      auto sealed = aesGcmSeal(key, nonce, data, "aad");
      ASSERT_FALSE(sealed);
      EXPECT_TRUE(is(sealed.error(), *c.expected)) << sealed.error().text();
    }
  }
}

TEST(AesGcm, SealOpenRoundTripAcrossBlockBoundaries) {
  std::vector<std::uint8_t> key(32), nonce(12);
  ASSERT_FALSE(randomBytes(key));
  ASSERT_FALSE(randomBytes(nonce));
  // 15, 16 and 17 lie around one AES block of 16 bytes; the largest size is 1 MiB.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 4096u, 1u << 20}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> plaintext(n);
    // The factor 31 is odd, so the pattern runs through all 256 byte values before it repeats: 7,
    // 38, 69 and so on.
    for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const std::string aad = "header " + std::to_string(n);
    auto sealed = aesGcmSeal(key, nonce, plaintext, aad);
    ASSERT_TRUE(sealed) << sealed.error().text();
    // GCM adds no padding, so the ciphertext is exactly as long as the plaintext, down to zero
    // bytes.
    ASSERT_EQ(sealed->ciphertext.size(), n);
    // A very short ciphertext can equal its plaintext by chance, one byte once in 256 times, so
    // only 16 bytes and more are compared.
    if (n >= 16) {
      EXPECT_NE(sealed->ciphertext, plaintext);
    }
    auto opened = aesGcmOpen(key, nonce, sealed->ciphertext, sealed->tag, aad);
    ASSERT_TRUE(opened) << opened.error().text();
    // With both end iterators given, std::equal also fails when the lengths differ.
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plaintext.begin(), plaintext.end()));
  }
}

TEST(AesGcm, LegacyVaultLayoutOpensWithDerivedKey) {
  // "FWVPN", version 1, 16-byte salt; those 22 bytes are the additional data. A derived key held
  // in a SecretBuffer feeds the cipher directly.
  std::vector<std::uint8_t> header = {'F', 'W', 'V', 'P', 'N', 1};
  for (int i = 0; i < 16; ++i) header.push_back(static_cast<std::uint8_t>(0xA0 + i));
  // The salt starts after the five letters and the version byte, at offset 6, and runs to the end
  // of the 22 bytes.
  const std::vector<std::uint8_t> salt(header.begin() + 6, header.end());
  auto key = pbkdf2Sha256("old device password", salt, 1000, 32);
  ASSERT_TRUE(key);
  const std::vector<std::uint8_t> nonce = fromHex("0102030405060708090a0b0c");
  const std::string link = "https://sub.example.test/sub/abc";
  // The whole header is authenticated along with the link, so the same 22 bytes must be given
  // again to open it.
  auto sealed = aesGcmSeal(*key, nonce, link, header);
  ASSERT_TRUE(sealed);

  auto opened = aesGcmOpen(*key, nonce, sealed->ciphertext, sealed->tag, header);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->view(), link);

  // Only the last letter differs. The derivation itself succeeds with another key, and the mistake
  // shows up only when the tag is checked.
  auto wrong = pbkdf2Sha256("old device passwore", salt, 1000, 32);
  ASSERT_TRUE(wrong);
  auto refused = aesGcmOpen(*wrong, nonce, sealed->ciphertext, sealed->tag, header);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), errors::authenticationFailed));
}

}  // namespace
}  // namespace base
