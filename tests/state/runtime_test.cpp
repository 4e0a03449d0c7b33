#include "state/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/ports.h"
#include "support/ports/hooked_ports.h"
#include "support/ports/links.h"
#include "support/ports/temp_dir.h"

#ifdef _WIN32
#include "base/win/prelude.h"
// The prelude first: aclapi.h and sddl.h need the types of windows.h.
#include <aclapi.h>
#include <sddl.h>

#include "base/win/scoped.h"
#include "base/win/wide.h"
#endif

namespace state {
namespace {

using testsupport::directoryNames;
using testsupport::fileExists;
using testsupport::HookedFiles;
using testsupport::PortCall;
using testsupport::readFileBytes;
using testsupport::TempDir;
using testsupport::writeFileBytes;

platform::Files& files() {
  return *platform::systemPorts().files;
}

const base::Error injected = base::Error::make("injected failure");

std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// --- newRuntime -------------------------------------------------------------------------------

TEST(NewRuntime, MakesFreshRandomlyNamedDirectories) {
  TempDir data;
  const std::regex name("session-[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto path = newRuntime(files(), data.path());
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, data.file(baseName(*path)));
    EXPECT_TRUE(std::regex_match(baseName(*path), name)) << *path;
    EXPECT_TRUE(std::filesystem::is_directory(*path));
    seen.insert(*path);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(NewRuntime, CreatesInOneStepWithTheExactDescriptor) {
  TempDir data;
  std::vector<std::string> ops, descriptors;
  HookedFiles hooked(files(), [&](const PortCall& call) {
    ops.emplace_back(call.op);
    if (call.op == "createDirectory") descriptors.emplace_back(call.sddl);
    return base::Error();
  });
  auto path = newRuntime(hooked, data.path());
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(ops, std::vector<std::string>{"createDirectory"});
  EXPECT_EQ(descriptors,
            std::vector<std::string>{"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)S:(ML;OICI;NW;;;HI)"});
}

TEST(NewRuntime, ReturnsTheCreationErrorUnchanged) {
  TempDir data;
  auto missing = newRuntime(files(), data.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), platform::errors::notExist)) << missing.error().text();

  HookedFiles failing(files(), [](const PortCall&) { return injected; });
  auto refused = newRuntime(failing, data.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), injected);
  EXPECT_TRUE(directoryNames(data.path()).empty());
}

#ifdef _WIN32
std::string descriptorOf(const std::string& path) {
  base::win::LocalMemory<PSECURITY_DESCRIPTOR> sd;
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  std::wstring w = base::win::widen(path);
  if (GetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr,
                            sd.put()) != ERROR_SUCCESS)
    return "";
  base::win::LocalMemory<wchar_t*> text;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.get(), SDDL_REVISION_1, what, text.put(),
                                                       nullptr);
  return text ? base::win::narrow(text.get()) : "";
}

TEST(NewRuntime, DirectoryAndItsFilesCarryTheDescriptor) {
  if (testsupport::underWine())
    GTEST_SKIP() << "Wine stores no security descriptors (it derives ACLs from Unix permissions "
                    "and cannot read a mandatory label); the exact SDDL passed is checked by "
                    "NewRuntime.CreatesInOneStepWithTheExactDescriptor";
  TempDir data;
  auto path = newRuntime(files(), data.path());
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(descriptorOf(*path), "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)S:(ML;OICI;NW;;;HI)");
  const std::string inside = platform::joinPath(*path, "config.yaml");
  writeFileBytes(inside, "x");
  EXPECT_EQ(descriptorOf(inside), "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)S:(ML;ID;NW;;;HI)");
}
#endif

// --- seedGeodata ------------------------------------------------------------------------------

struct SeedCase {
  const char* name;
  const char* brokenFile;  // nullptr: all four are fine
  bool missing;            // the broken file is missing rather than empty
  std::vector<std::string> copied;
};

const SeedCase seedCases[] = {
    {"all", nullptr, false, {"ASN.mmdb", "GeoIP.dat", "GeoSite.dat", "geoip.metadb"}},
    {"empty GeoIP.dat", "GeoIP.dat", false, {"GeoSite.dat"}},
    {"empty GeoSite.dat", "GeoSite.dat", false, {}},
    {"missing ASN.mmdb", "ASN.mmdb", true, {"GeoIP.dat", "GeoSite.dat", "geoip.metadb"}},
    {"missing geoip.metadb", "geoip.metadb", true, {"GeoIP.dat", "GeoSite.dat"}},
};

TEST(SeedGeodata, CopiesInOrderAndStopsAtTheFirstBadFile) {
  for (const SeedCase& c : seedCases) {
    SCOPED_TRACE(c.name);
    TempDir source, runtime;
    for (std::string_view f : geodataFiles) {
      const std::string name(f);
      if (c.brokenFile && name == c.brokenFile) {
        if (!c.missing) writeFileBytes(source.file(name), "");
        continue;
      }
      // Larger than one read chunk, so the copy must loop.
      writeFileBytes(source.file(name), name + std::string(100000, char('a' + name.size())));
    }
    base::Error err = seedGeodata(files(), source.path(), runtime.path());
    if (!c.brokenFile) {
      EXPECT_FALSE(err) << err.text();
    } else if (c.missing) {
      EXPECT_TRUE(base::is(err, platform::errors::notExist)) << err.text();
    } else {
      EXPECT_EQ(err, platform::errors::unexpectedEof);
      EXPECT_EQ(err.text(), "unexpected EOF");
    }
    EXPECT_EQ(directoryNames(runtime.path()), c.copied);
    for (const std::string& name : c.copied) {
      EXPECT_EQ(readFileBytes(runtime.file(name)), readFileBytes(source.file(name))) << name;
#ifndef _WIN32
      EXPECT_EQ(std::filesystem::status(runtime.file(name)).permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    }
  }
}

TEST(SeedGeodata, ReplacesAnExistingCopyAndReturnsWriteErrorsUnchanged) {
  TempDir source, runtime;
  for (std::string_view f : geodataFiles) writeFileBytes(source.file(std::string(f)), "data");
  writeFileBytes(runtime.file("GeoSite.dat"), "a much longer stale file");
  ASSERT_FALSE(seedGeodata(files(), source.path(), runtime.path()));
  EXPECT_EQ(readFileBytes(runtime.file("GeoSite.dat")), "data");

  HookedFiles failing(files(), [](const PortCall& call) {
    return call.op == "write" && call.path.ends_with("geoip.metadb") ? injected : base::Error();
  });
  TempDir other;
  EXPECT_EQ(seedGeodata(failing, source.path(), other.path()), injected);
}

// --- clearOldRuntime --------------------------------------------------------------------------

const std::string hex32 = "0123456789abcdef0123456789abcdef";

enum class Kind { directory, file };

struct SweepCase {
  std::string name;
  Kind kind;
  bool removed;
};

const SweepCase sweepCases[] = {
    {"session-" + hex32, Kind::directory, true},
    // Names differ beyond letter case, for file systems that ignore it.
    {"session-ABCDEF0123456789ABCDEF0123456789", Kind::directory, true},
    {"session-aBcDeF0123456789aBcDeF0123456789", Kind::directory, true},
    {"session-" + std::string(32, 'e'), Kind::file, false},
    {"session-" + hex32.substr(1), Kind::directory, false},
    {"session-" + hex32 + "0", Kind::directory, false},
    {"session-" + hex32.substr(1) + "g", Kind::directory, false},
    {"Session-" + std::string(32, '1'), Kind::directory, false},
    {"SESSION-" + std::string(32, '2'), Kind::directory, false},
    {"xsession-" + hex32, Kind::directory, false},
    {"session-", Kind::directory, false},
    {"session", Kind::directory, false},
    {"session-" + hex32.substr(0, 31) + "_", Kind::directory, false},
    {"subscription-v2.bin", Kind::file, false},
    {"configurations-v1.bin", Kind::file, false},
    {"startup.bin", Kind::file, false},
    {"system-proxy-restore.json", Kind::file, false},
    {".vault-123", Kind::file, false},
};

TEST(ClearOldRuntime, RemovesOnlyLeftoverRuntimeDirectories) {
  TempDir data, outside;
  writeFileBytes(outside.file("keep"), "x");
  std::vector<std::string> kept;
  for (const SweepCase& c : sweepCases) {
    const std::string path = data.file(c.name);
    switch (c.kind) {
      case Kind::directory:
        std::filesystem::create_directories(std::filesystem::path(path) / "sub");
        writeFileBytes(platform::joinPath(path, "config.yaml"), "secret");
        writeFileBytes(platform::joinPath(platform::joinPath(path, "sub"), "GeoIP.dat"), "geo");
        break;
      case Kind::file:
        writeFileBytes(path, "file");
        break;
    }
    if (!c.removed) kept.push_back(c.name);
  }
  const std::string link = "session-fedcba9876543210fedcba9876543210";
  if (testsupport::makeDirectoryLink(outside.path(), data.file(link))) kept.push_back(link);
  std::sort(kept.begin(), kept.end());

  ASSERT_FALSE(clearOldRuntime(files(), data.path()));
  EXPECT_EQ(directoryNames(data.path()), kept);
  EXPECT_EQ(readFileBytes(outside.file("keep")), "x");
}

TEST(ClearOldRuntime, NameRulesOnListedEntries) {
  struct Case {
    platform::DirEntry entry;
    bool matches;
  };
  const Case cases[] = {
      {{"session-" + hex32, true, false}, true},
      // A directory link on Windows has both bits.
      {{"session-" + hex32, true, true}, false},
      {{"session-" + hex32, false, true}, false},
      {{"session-" + hex32, false, false}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isRuntimeDirectory(c.entry), c.matches)
        << c.entry.directory << " " << c.entry.symlink;
}

TEST(ClearOldRuntime, NothingToDoIsNoError) {
  TempDir data;
  EXPECT_FALSE(clearOldRuntime(files(), data.path()));
  for (const char* name : {"subscription-v2.bin", "subscription.bin", "startup.bin"})
    writeFileBytes(data.file(name), "sealed");
  EXPECT_FALSE(clearOldRuntime(files(), data.path()));
  EXPECT_EQ(directoryNames(data.path()).size(), 3u);
}

TEST(ClearOldRuntime, ListingErrorIsReturnedUnchanged) {
  TempDir data;
  base::Error err = clearOldRuntime(files(), data.file("missing"));
  EXPECT_TRUE(base::is(err, platform::errors::notExist)) << err.text();
}

TEST(ClearOldRuntime, FirstRemovalFailureEndsTheSweep) {
  TempDir data;
  for (char c : std::string("abcd"))
    std::filesystem::create_directory(data.file("session-" + std::string(32, c)));
  auto listed = files().list(data.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  const std::string failing = (*listed)[1].name;
  const std::string vanished = (*listed)[0].name;

  std::vector<std::string> attempts;
  HookedFiles hooked(files(), [&](const PortCall& call) -> base::Error {
    if (call.op != "removeAll") return {};
    attempts.push_back(baseName(std::string(call.path)));
    // Removed meanwhile by someone else: ignored.
    if (attempts.back() == vanished)
      return base::Error::wrap(platform::errors::notExist, "remove: gone");
    if (attempts.back() == failing) return injected;
    return {};
  });
  EXPECT_EQ(clearOldRuntime(hooked, data.path()), injected);
  EXPECT_EQ(attempts, (std::vector<std::string>{vanished, failing}));
  EXPECT_EQ(directoryNames(data.path()).size(), 4u);
}

#ifdef _WIN32
TEST(ClearOldRuntime, AFileHeldOpenInALeftoverStopsTheSweep) {
  TempDir data;
  const std::string dir = data.file("session-" + hex32);
  std::filesystem::create_directory(dir);
  const std::string inside = platform::joinPath(dir, "mihomo.log");
  writeFileBytes(inside, "log");
  // Held without FILE_SHARE_DELETE, as a running core holds its files.
  base::win::Handle held(CreateFileW(base::win::widen(inside).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  base::Error err = clearOldRuntime(files(), data.path());
  held.reset();
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::is(err, platform::errors::notExist)) << err.text();
  EXPECT_TRUE(fileExists(dir));
  EXPECT_FALSE(clearOldRuntime(files(), data.path()));
  EXPECT_FALSE(fileExists(dir));
}
#endif

}  // namespace
}  // namespace state
