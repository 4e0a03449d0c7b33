// The Windows ports against the real system: the registry of the test prefix, DPAPI,
// wininet, the process token, the known folders and the program runner. The program is also
// the child that the runner's tests start (--exit-with, --echo-args, --hang).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/win/prelude.h"
#include "base/win/scoped.h"
#include "base/win/wide.h"
#include "platform/errors.h"
#include "platform/windows/ports_windows.h"
#include "support/ports/registry_fixture.h"
#include "support/ports/temp_dir.h"
// The prelude first.
#include <dpapi.h>
#include <shellapi.h>

namespace platform {
namespace {

using testsupport::ScratchRegistryFixture;
using testsupport::TempDir;

// Lowers ASCII letters only, by adding 32 ('A' is 65, 'a' is 97). The bytes of other UTF-8
// characters lie outside that range and stay as they are. The tests use it to compare paths, whose
// case Windows ignores.
std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// --- registry ---------------------------------------------------------------------------------

class Registry : public ::testing::Test {
 protected:
  // A new fixture object, and so a new random name, for each test: what one test writes is not
  // seen by the next.
  ScratchRegistryFixture scratch{ScratchRegistryFixture::randomName()};
  // The default access allows reads and writes. A failed open is recorded as a test failure and
  // gives null.
  std::unique_ptr<RegistryKey> open(KeyAccess access = KeyAccess::querySet) {
    auto key = scratch.settings().open(access);
    EXPECT_TRUE(key) << key.error().text();
    return key ? std::move(*key) : nullptr;
  }
};

TEST_F(Registry, TypedReadsTellMissingFromOtherTypes) {
  scratch.setString("sz", "代理:3128", REG_SZ);
  scratch.setString("expand", "%HOST%:1", REG_EXPAND_SZ);
  scratch.setDword("dword", 7);
  // Needs 33 bits: a read cut to 32 bits would return 1.
  scratch.setQword("qword", 0x100000001ull);
  scratch.setRaw("binary", REG_BINARY, std::string("\1\2", 2));
  // Data that does not end in NUL, and a NUL inside.
  scratch.setRaw("unterminated", REG_BINARY, "");
  // Written with the API itself to control the exact bytes. The 10 bytes are five UTF-16 units, a,
  // b, NUL, c and d, without a terminator after them. Reading has to stop at the first NUL and
  // return "ab".
  RegSetKeyValueW(HKEY_CURRENT_USER, base::win::widen(scratch.path()).c_str(), L"raw", REG_SZ,
                  L"ab\0cd", 10);
  auto key = open();

  struct StringCase {
    const char* name;
    bool ok;
    std::string value;
    std::uint32_t type;
  };
  // Value names match in any case, so "SZ" finds "sz". The expandable string comes back with
  // %HOST% unexpanded, and its type tells the caller so. A value of another type gives
  // unexpectedType, which keeps it apart from a missing one.
  for (const StringCase& c :
       {StringCase{"sz", true, "代理:3128", regSz}, StringCase{"SZ", true, "代理:3128", regSz},
        StringCase{"expand", true, "%HOST%:1", regExpandSz}, StringCase{"raw", true, "ab", regSz},
        StringCase{"dword", false, "", 0}, StringCase{"binary", false, "", 0},
        StringCase{"missing", false, "", 0}}) {
    SCOPED_TRACE(c.name);
    auto v = key->readString(c.name);
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v->value, c.value);
      EXPECT_EQ(v->type, c.type);
    } else if (std::string_view(c.name) == "missing") {
      EXPECT_TRUE(base::is(v.error(), errors::notExist)) << v.error().text();
    } else {
      EXPECT_EQ(v.error(), errors::unexpectedType);
    }
  }

  struct IntegerCase {
    const char* name;
    bool ok;
    std::uint64_t value;
    std::uint32_t type;
  };
  for (const IntegerCase& c :
       {IntegerCase{"dword", true, 7, regDword},
        IntegerCase{"qword", true, 0x100000001ull, regQword}, IntegerCase{"sz", false, 0, 0},
        IntegerCase{"binary", false, 0, 0}, IntegerCase{"missing", false, 0, 0}}) {
    SCOPED_TRACE(c.name);
    auto v = key->readInteger(c.name);
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v->value, c.value);
      EXPECT_EQ(v->type, c.type);
    } else {
      // notExist is right for the missing value only; a string or binary value must not look as if
      // it were absent.
      EXPECT_EQ(base::is(v.error(), errors::notExist), std::string_view(c.name) == "missing");
    }
  }
}

TEST_F(Registry, WritesKeepTheirTypeAndDeletesReportMissingValues) {
  auto key = open();
  ASSERT_FALSE(key->writeString("ProxyServer", "%PROXY%:8080", regExpandSz));
  ASSERT_FALSE(key->writeDword("ProxyEnable", 1));
  // Read back through the fixture and not through key, so the check does not depend on the code
  // that wrote it.
  auto server = scratch.get("ProxyServer");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->type, static_cast<std::uint32_t>(REG_EXPAND_SZ));
  EXPECT_EQ(server->data, "%PROXY%:8080");
  EXPECT_EQ(key->readInteger("ProxyEnable")->value, 1u);

  // 5000 characters take 10000 bytes in UTF-16, so the read has to cope with more than a short
  // value.
  const std::string longText(5000, 'x');
  ASSERT_FALSE(key->writeString("long", longText, regSz));
  EXPECT_EQ(key->readString("long")->value, longText);

  ASSERT_FALSE(key->deleteValue("ProxyServer"));
  EXPECT_FALSE(scratch.get("ProxyServer"));
  base::Error again = key->deleteValue("ProxyServer");
  EXPECT_TRUE(base::is(again, errors::notExist)) << again.text();
}

TEST_F(Registry, AQueryKeyCannotWriteAndAMissingKeyCannotOpen) {
  auto key = open(KeyAccess::query);
  base::Error err = key->writeDword("ProxyEnable", 1);
  EXPECT_TRUE(err);
  // Refused access must not be taken for a missing value, which a caller may treat as harmless.
  EXPECT_FALSE(base::is(err, errors::notExist));
  EXPECT_FALSE(scratch.get("ProxyEnable"));

  // Opening does not create the key: it reports notExist.
  auto missing =
      currentUserKey("Software\\FerroWind VPN tests\\no such key")->open(KeyAccess::query);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), errors::notExist)) << missing.error().text();
}

// Opens the real settings of the user with write access but changes nothing in them.
TEST(InternetSettingsKey, TheUsersKeyOpensForQueryAndSet) {
  auto key = windowsInternetSettings().open(KeyAccess::querySet);
  ASSERT_TRUE(key) << key.error().text();
}

// --- data protection --------------------------------------------------------------------------

TEST(DataProtectionApi, BlobsOpenOnlyWithTheirEntropy) {
  DataProtection& dp = windowsDataProtection();
  const std::string plaintext = "https://sub1.example/sub/token";
  const std::string entropy(36, 'e');
  auto blob = dp.protect(plaintext, "FerroWind VPN subscription", entropy, protectUiForbidden);
  ASSERT_TRUE(blob) << blob.error().text();
  // The plaintext must not be readable inside the protected blob.
  EXPECT_EQ(blob->view().find(plaintext), std::string_view::npos);

  auto opened = dp.unprotect(blob->bytes(), entropy, protectUiForbidden);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->view(), plaintext);

  // Other bytes of the same length, one byte fewer, and no entropy at all: each has to be refused,
  // not just a wrong length.
  for (const std::string& other : {std::string(36, 'f'), std::string(35, 'e'), std::string()}) {
    auto refused = dp.unprotect(blob->bytes(), other, protectUiForbidden);
    EXPECT_FALSE(refused) << other.size();
  }
  auto garbage = dp.unprotect(std::string(100, 'g'), entropy, protectUiForbidden);
  EXPECT_FALSE(garbage);

  // The description is stored in the blob, as a UTF-16 string.
  DATA_BLOB in{static_cast<DWORD>(blob->size()), const_cast<BYTE*>(blob->data())};
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
  DATA_BLOB out{};
  base::win::LocalMemory<wchar_t*> description;
  ASSERT_TRUE(CryptUnprotectData(&in, description.put(), &extra, nullptr, nullptr, 1, &out));
  // CryptUnprotectData allocates both the description and the output, and the caller frees them
  // with LocalFree. The wrapper takes over the output only after the call has succeeded, when
  // pbData is set.
  const base::win::LocalMemory<BYTE*> plaintextCopy(out.pbData);
  EXPECT_EQ(base::win::narrow(description ? description.get() : L""), "FerroWind VPN subscription");
}

// --- wininet ----------------------------------------------------------------------------------

TEST(Wininet, LoadedFromTheSystemDirectoryOnFirstUse) {
  // These calls come first because they are what loads the library. GetModuleHandleW below only
  // finds a module that is already loaded, so it would return null without them.
  windowsInternetOptions().setOption(internetOptionSettingsChanged);
  windowsInternetOptions().setOption(internetOptionRefresh);
  HMODULE module = GetModuleHandleW(L"wininet.dll");
  ASSERT_NE(module, nullptr);
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(module, path, MAX_PATH), 0u);
  auto system = windowsSystemInfo().systemDirectory();
  ASSERT_TRUE(system);
  // Both paths are lowered first, since their spelling may differ in case between the two sources.
  EXPECT_TRUE(lowerAscii(base::win::narrow(path)).starts_with(lowerAscii(*system)))
      << base::win::narrow(path);
}

// --- system information -----------------------------------------------------------------------

TEST(SystemInformation, TokenFoldersAndExecutable) {
  SystemInfo& info = windowsSystemInfo();
  auto sid = info.currentUserSid();
  ASSERT_TRUE(sid) << sid.error().text();
  // S-1-5-21 starts the SIDs of machine and domain accounts. Under a service account such as
  // LocalSystem, S-1-5-18, this check fails.
  EXPECT_TRUE(std::regex_match(*sid, std::regex("S-1-5-21(-[0-9]+)+"))) << *sid;

  auto system = info.systemDirectory();
  ASSERT_TRUE(system);
  EXPECT_TRUE(lowerAscii(*system).ends_with("\\system32")) << *system;
  EXPECT_TRUE(std::filesystem::is_directory(*system));

  auto exe = info.executablePath();
  ASSERT_TRUE(exe);
  // Tied to the file name of this test program; renaming the build target means changing it here
  // too.
  EXPECT_TRUE(lowerAscii(*exe).ends_with("\\platform_windows_tests.exe")) << *exe;
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));

  auto appData = info.localAppData();
  ASSERT_TRUE(appData) << appData.error().text();
  EXPECT_TRUE(lowerAscii(*appData).ends_with("\\appdata\\local")) << *appData;
  EXPECT_TRUE(std::filesystem::is_directory(*appData));
}

// --- the program runner -----------------------------------------------------------------------

std::string self() {
  return *windowsSystemInfo().executablePath();
}

TEST(ProgramRunner, ReportsTheExitCode) {
  ProgramRunner& runner = windowsProgramRunner();
  const std::vector<std::string> ok = {"--exit-with", "0"};
  EXPECT_FALSE(runner.runHidden(self(), ok, std::chrono::seconds(60)));
  const std::vector<std::string> three = {"--exit-with", "3"};
  base::Error err = runner.runHidden(self(), three, std::chrono::seconds(60));
  EXPECT_TRUE(base::is(err, errors::programFailed)) << err.text();
  // The exit code has to be in the text as well, because programFailed alone does not tell 3 from
  // another failure.
  EXPECT_NE(err.text().find("exit status 3"), std::string::npos) << err.text();
}

TEST(ProgramRunner, PassesArgumentsIntact) {
  TempDir dir;
  const std::string out = dir.file("args.txt");
  // A Windows program receives one command line and splits it itself, so the runner has to quote.
  // An empty argument would vanish without quotes, a space would split one, and backslashes count
  // double only before a quote: the \" in back\\slash\"quote has to be sent as \\\" while the
  // earlier pair stays a pair.
  const std::vector<std::string> args = {"--echo-args",
                                         out,
                                         "/Create",
                                         "",
                                         "with space",
                                         "quote\"inside",
                                         "trailing\\",
                                         "back\\\\slash\\\"quote",
                                         "C:\\Users\\x y\\task.xml",
                                         "日本"};
  ASSERT_FALSE(windowsProgramRunner().runHidden(self(), args, std::chrono::seconds(60)));
  std::ifstream in(out, std::ios::binary);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line, '\n');) got.push_back(line);
  // The mode and the file name are for the child itself, so the comparison starts at the third
  // argument. One line stands for one argument, which works because none of them contains a line
  // break; the empty one shows up as an empty line.
  EXPECT_EQ(got, std::vector<std::string>(args.begin() + 2, args.end()));
}

TEST(ProgramRunner, AProgramThatDoesNotStartIsAnError) {
  const std::vector<std::string> none;
  base::Error err =
      windowsProgramRunner().runHidden("C:\\no\\such\\program.exe", none, std::chrono::seconds(5));
  EXPECT_TRUE(err);
  // No process ever ran, so the error must be neither that of a bad exit code nor that of a time
  // limit.
  EXPECT_FALSE(base::is(err, errors::programFailed));
  EXPECT_FALSE(base::is(err, errors::programKilled));
}

TEST(ProgramRunner, KillsAProgramStillRunningAtItsLimit) {
  TempDir dir;
  const std::string pidFile = dir.file("pid.txt");
  const std::vector<std::string> args = {"--hang", pidFile};
  base::Error err = windowsProgramRunner().runHidden(self(), args, std::chrono::seconds(2));
  EXPECT_TRUE(base::is(err, errors::programKilled)) << err.text();
  // Read after the runner has returned. The child closes this file before it starts to sleep, so
  // the number is complete.
  std::ifstream in(pidFile);
  DWORD pid = 0;
  in >> pid;
  ASSERT_NE(pid, 0u) << "the child started";
  const base::win::Handle h(OpenProcess(SYNCHRONIZE, FALSE, pid));
  // No handle means that the process no longer exists, which is fine too. With a handle, a wait of
  // zero milliseconds gives WAIT_OBJECT_0 only if the process has ended, so the runner must have
  // waited for the end and not just asked for it.
  if (h) {
    EXPECT_EQ(WaitForSingleObject(h.get(), 0), WAIT_OBJECT_0) << "the child is gone";
  }
}

// Child modes: --exit-with N, --echo-args FILE ARGS..., --hang PIDFILE.
int runChild(int argc, wchar_t** argv) {
  const std::wstring mode = argv[1];
  if (mode == L"--exit-with" && argc == 3) return _wtoi(argv[2]);
  if (mode == L"--echo-args" && argc >= 3) {
    // Binary, because text mode would write "\r\n" and the parent, which reads in binary, would
    // find a '\r' at the end of each argument.
    std::ofstream out(argv[2], std::ios::binary);
    for (int i = 3; i < argc; ++i) out << base::win::narrow(argv[i]) << '\n';
    return 0;
  }
  if (mode == L"--hang" && argc == 3) {
    {
      // The inner block closes the file and so flushes the process ID before the endless sleep.
      // Without it the number could stay in the buffer when the process is killed.
      std::ofstream out(argv[2]);
      out << GetCurrentProcessId();
    }
    Sleep(INFINITE);
  }
  // An unknown mode or a wrong number of arguments ends here, with a code that a test expecting
  // success reports as a failure.
  return 2;
}

}  // namespace
}  // namespace platform

// Takes the arguments from the wide command line, because the narrow argv goes through the code
// page and could lose characters such as those of "日本". An option that starts with "--" but not
// with "--gtest" selects a child mode, and this is decided before the tests are set up: a child
// that ran them would start children of its own. A call with --gtest_filter still reaches
// GoogleTest.
int main(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (wargc >= 2 && std::wstring_view(wargv[1]).starts_with(L"--") &&
      !std::wstring_view(wargv[1]).starts_with(L"--gtest"))
    return platform::runChild(wargc, wargv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
