#include "state/protected_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errors.h"
#include "state_env.h"
#include "support/ports/hooked_ports.h"

namespace state {
namespace {

using testing::Backend;
using testing::StateEnv;
using testsupport::directoryNames;
using testsupport::fileExists;
using testsupport::HookedFiles;
using testsupport::PortCall;
using testsupport::readFileBytes;
using testsupport::writeFileBytes;

const base::Error injected = base::Error::make("injected failure");

// Seals bytes with a store's entropy directly through the port, bypassing the store's limits.
std::string sealRaw(StateEnv& env, base::ByteView plaintext, const ProtectedStore& store) {
  return testsupport::sealRaw(*env.ports.protection, plaintext, store.description, store.entropy);
}

class ProtectedFiles : public ::testing::TestWithParam<Backend> {
 protected:
  ProtectedFiles() : env(GetParam()) {}
  StateEnv env;  // checks the fake's blobs at the end
  const std::string path = env.file(std::string(subscriptionFileName));
};

INSTANTIATE_TEST_SUITE_P(Backends, ProtectedFiles, ::testing::ValuesIn(testing::backends()),
                         testing::backendName);

// What only the fake can show: exact blob sizes, the arguments passed, failures on request, and
// the accounting of every blob.
class ProtectedFilesFake : public ::testing::Test {
 protected:
  StateEnv env;  // checks the fake's blobs at the end
  const std::string path = env.file(std::string(subscriptionFileName));
};

// --- savePrivate ------------------------------------------------------------------------------

TEST_P(ProtectedFiles, SavePrivateWritesATempFileAndMovesItOver) {
  writeFileBytes(path, "old contents");
  std::vector<std::string> steps;
  std::string tempPath;
  HookedFiles hooked(*env.ports.files, [&](const PortCall& call) {
    std::string step(call.op);
    if (call.op == "open") {
      tempPath = call.path;
      step += call.flags == static_cast<std::uint32_t>(platform::OpenMode::createExclusive)
                  ? " exclusive"
                  : " other";
    }
    if (call.op == "move") step += " " + std::to_string(call.flags) + " " + std::string(call.path);
    steps.push_back(step);
    return base::Error();
  });
  const std::string bytes("\0new\xff", 5);
  ASSERT_FALSE(savePrivate(hooked, path, bytes));
  EXPECT_EQ(readFileBytes(path), bytes);
  EXPECT_EQ(platform::parentPath(tempPath), env.dir.path());
  EXPECT_TRUE(tempPath.substr(env.dir.path().size() + 1).starts_with(".vault-")) << tempPath;
  EXPECT_EQ(steps, (std::vector<std::string>{"open exclusive", "write", "sync", "close",
                                             "move 9 " + path}));
  EXPECT_EQ(directoryNames(env.dir.path()), std::vector<std::string>{"subscription-v2.bin"});
}

TEST_P(ProtectedFiles, SavePrivateFailureKeepsTheOldFileAndNoTempFile) {
  for (const char* failing : {"open", "write", "sync", "close", "move"}) {
    SCOPED_TRACE(failing);
    writeFileBytes(path, "old contents");
    HookedFiles hooked(*env.ports.files, [&](const PortCall& call) {
      return call.op == failing ? injected : base::Error();
    });
    EXPECT_EQ(savePrivate(hooked, path, std::string("new")), injected);
    EXPECT_EQ(readFileBytes(path), "old contents");
    EXPECT_EQ(directoryNames(env.dir.path()), std::vector<std::string>{"subscription-v2.bin"});
  }
}

TEST_P(ProtectedFiles, SavePrivateCreatesTheTargetAndReportsAMissingDirectory) {
  ASSERT_FALSE(savePrivate(*env.ports.files, path, std::string("first")));
  EXPECT_EQ(readFileBytes(path), "first");
  base::Error err = savePrivate(*env.ports.files, platform::joinPath(env.file("missing"), "x.bin"),
                                std::string("x"));
  EXPECT_TRUE(base::is(err, platform::errors::notExist)) << err.text();
}

// --- the subscription store -------------------------------------------------------------------

TEST_P(ProtectedFiles, LinksRoundTripUpTo4096Bytes) {
  const std::string links[] = {"", "https://sub1.ferrowind.example:31877/sub/abc?x=<&>",
                               std::string(4096, 'l')};
  for (const std::string& link : links) {
    SCOPED_TRACE(link.size());
    ASSERT_FALSE(saveLocalSubscription(env.ports, path, link));
    auto loaded = loadLocalSubscription(env.ports, path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, link);
    EXPECT_EQ(directoryNames(env.dir.path()), std::vector<std::string>{"subscription-v2.bin"});
  }
}

TEST_P(ProtectedFiles, TheEmptyLinkIsSealedAsOneZeroByte) {
  ASSERT_FALSE(saveLocalSubscription(env.ports, path, ""));
  const std::string sealed = readFileBytes(path);
  EXPECT_EQ(testsupport::unsealRaw(*env.ports.protection, sealed, subscriptionStore.entropy),
            std::string(1, '\0'));
}

TEST_P(ProtectedFiles, ALinkOver4096BytesIsRefusedAndTheFileUntouched) {
  ASSERT_FALSE(saveLocalSubscription(env.ports, path, "https://kept"));
  const std::string before = readFileBytes(path);
  base::Error err = saveLocalSubscription(env.ports, path, std::string(4097, 'l'));
  EXPECT_EQ(err, errors::passwordVault);
  EXPECT_EQ(err.text(), "could not open password vault");
  EXPECT_EQ(readFileBytes(path), before);
}

TEST_P(ProtectedFiles, FileSizesOutsideTheStoreAreRefusedBeforeUnsealing) {
  struct Case {
    std::size_t size;
    bool refusedBySize;
  };
  for (const Case& c :
       {Case{0, true}, Case{16385, true}, Case{20000, true}, Case{16384, false}, Case{1, false}}) {
    SCOPED_TRACE(c.size);
    writeFileBytes(path, std::string(c.size, 'x'));
    auto loaded = loadLocalSubscription(env.ports, path);
    ASSERT_FALSE(loaded);
    if (c.refusedBySize) {
      EXPECT_EQ(loaded.error(), errors::passwordVault);
    } else {
      // Garbage of an accepted size reaches CryptUnprotectData, whose error comes back as it is.
      EXPECT_FALSE(base::is(loaded.error(), errors::passwordVault)) << loaded.error().text();
    }
  }
}

TEST_P(ProtectedFiles, PlaintextSizesOutsideTheStoreAreRefused) {
  struct Case {
    std::string plaintext;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(4096, 'p'), true}, {std::string(4097, 'p'), false}, {std::string(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plaintext.size());
    writeFileBytes(path, sealRaw(env, c.plaintext, subscriptionStore));
    auto loaded = loadLocalSubscription(env.ports, path);
    if (c.accepted) {
      ASSERT_TRUE(loaded) << loaded.error().text();
      EXPECT_EQ(*loaded, c.plaintext);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), errors::passwordVault);
    }
  }
}

TEST_P(ProtectedFiles, AMissingFileIsReportedAsNotExist) {
  auto loaded = loadLocalSubscription(env.ports, path);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(base::is(loaded.error(), platform::errors::notExist)) << loaded.error().text();
}

// --- every store ------------------------------------------------------------------------------

const ProtectedStore* const stores[] = {&subscriptionStore, &configurationsStore, &startupStore};

TEST_P(ProtectedFiles, ABlobOfOneStoreDoesNotOpenAsAnother) {
  for (const ProtectedStore* from : stores) {
    for (const ProtectedStore* to : stores) {
      SCOPED_TRACE(std::string(from->description) + " as " + std::string(to->description));
      const std::string file = env.file("store.bin");
      ASSERT_FALSE(sealToFile(env.ports, file, *from, std::string("{\"enabled\":false}")));
      auto opened = unsealFile(env.ports, file, *to);
      if (from == to) {
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(opened->view(), "{\"enabled\":false}");
      } else {
        ASSERT_FALSE(opened);
        // Only the configuration list turns the unseal failure into its fixed error.
        EXPECT_EQ(base::is(opened.error(), errors::passwordVault), to == &configurationsStore)
            << opened.error().text();
      }
    }
  }
}

TEST_P(ProtectedFiles, SaveLimitsOfTheStores) {
  struct Case {
    const ProtectedStore* store;
    std::size_t size;
    bool saved;
  };
  const Case cases[] = {
      {&configurationsStore, 159744, true}, {&configurationsStore, 159745, false},
      {&subscriptionStore, 4096, true},     {&subscriptionStore, 4097, false},
      {&startupStore, 16000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.store->description << " " << c.size);
    const std::string file = env.file("store.bin");
    testsupport::writeFileBytes(file, "old");
    base::Error err = sealToFile(env.ports, file, *c.store, std::string(c.size, 'j'));
    if (c.saved) {
      EXPECT_FALSE(err) << err.text();
      auto opened = unsealFile(env.ports, file, *c.store);
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_EQ(opened->size(), c.size);
    } else {
      EXPECT_EQ(err, *c.store->fixedError);
      EXPECT_EQ(readFileBytes(file), "old");
    }
  }
}

TEST_P(ProtectedFiles, StartupFilesOf16384BytesAreInvalidSettings) {
  const std::string file = env.file(std::string(startupFileName));
  for (std::size_t size : {std::size_t{16384}, std::size_t{0}}) {
    writeFileBytes(file, std::string(size, 's'));
    auto opened = unsealFile(env.ports, file, startupStore);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), errors::invalidStartupSettings);
    EXPECT_EQ(opened.error().text(), "invalid startup settings");
  }
  writeFileBytes(file, std::string(16383, 's'));
  auto garbage = unsealFile(env.ports, file, startupStore);
  ASSERT_FALSE(garbage);
  EXPECT_FALSE(base::is(garbage.error(), errors::invalidStartupSettings))
      << "a 16383-byte file goes to CryptUnprotectData";
}

TEST_F(ProtectedFilesFake, ConfigurationFilesUpTo163840BytesAreUnsealed) {
  const std::string file = env.file(std::string(configurationsFileName));
  // The fake's blob is the plaintext plus 35 bytes.
  writeFileBytes(file, sealRaw(env, std::string(163840 - 35, '['), configurationsStore));
  ASSERT_EQ(readFileBytes(file).size(), 163840u);
  auto opened = unsealFile(env.ports, file, configurationsStore);
  ASSERT_TRUE(opened) << opened.error().text();

  writeFileBytes(file, sealRaw(env, std::string(163841 - 35, '['), configurationsStore));
  const int calls = env.fakeProtection->unprotectCalls;
  auto refused = unsealFile(env.ports, file, configurationsStore);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), errors::passwordVault);
  EXPECT_EQ(env.fakeProtection->unprotectCalls, calls) << "refused before unsealing";

  const std::string startup = env.file(std::string(startupFileName));
  writeFileBytes(startup, sealRaw(env, std::string(16383 - 35, '{'), startupStore));
  ASSERT_EQ(readFileBytes(startup).size(), 16383u);
  EXPECT_TRUE(unsealFile(env.ports, startup, startupStore));
}

TEST_F(ProtectedFilesFake, EachStorePassesItsDescriptionEntropyAndFlags) {
  struct Case {
    const ProtectedStore* store;
    const char* description;
    std::size_t entropySize;
  };
  const Case cases[] = {{&subscriptionStore, "FerroWind VPN subscription", 36},
                        {&configurationsStore, "FerroWind VPN configurations", 36},
                        {&startupStore, "FerroWind VPN", 31}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string file = env.file("store.bin");
    ASSERT_FALSE(sealToFile(env.ports, file, *c.store, std::string("x")));
    ASSERT_TRUE(unsealFile(env.ports, file, *c.store));
    EXPECT_EQ(env.fakeProtection->lastDescription, c.description);
    EXPECT_EQ(env.fakeProtection->lastProtectEntropy, c.store->entropy);
    EXPECT_EQ(env.fakeProtection->lastProtectEntropy.size(), c.entropySize);
    EXPECT_EQ(env.fakeProtection->lastUnprotectEntropy, c.store->entropy);
    EXPECT_EQ(env.fakeProtection->lastProtectFlags, 1u);
    EXPECT_EQ(env.fakeProtection->lastUnprotectFlags, 1u);
  }
  EXPECT_NE(subscriptionStore.entropy, configurationsStore.entropy);
  EXPECT_EQ(std::string_view(FW_SUBSCRIPTION_ENTROPY), subscriptionStore.entropy);
}

TEST_F(ProtectedFilesFake, SealingErrorsComeBackUnchangedAndWriteNothing) {
  writeFileBytes(path, "old");
  env.fakeProtection->protectError = injected;
  EXPECT_EQ(saveLocalSubscription(env.ports, path, "https://x"), injected);
  EXPECT_EQ(readFileBytes(path), "old");
  EXPECT_EQ(directoryNames(env.dir.path()), std::vector<std::string>{"subscription-v2.bin"});
}

TEST_F(ProtectedFilesFake, BlobsAreReleasedOnFailedSavesToo) {
  HookedFiles failing(*env.ports.files, [](const PortCall& call) {
    return call.op == "move" ? injected : base::Error();
  });
  platform::Ports ports = env.ports;
  ports.files = &failing;
  EXPECT_EQ(saveLocalSubscription(ports, path, "https://x"), injected);
  EXPECT_FALSE(fileExists(path));
  EXPECT_EQ(env.fakeProtection->blobs().handedOut, 1);
  // The fixture's destructor checks that it was zeroed and released.
}

}  // namespace
}  // namespace state
