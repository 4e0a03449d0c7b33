// The logon task through the real program runner, process token, DPAPI and files, against the
// stand-in schtasks.exe (fake_schtasks.exe beside this program). Wine's own schtasks.exe
// returns 0 and keeps nothing, so the stand-in is copied over it in the test prefix, and
// WINEDLLOVERRIDES="schtasks.exe=n" (set by ctest) makes Wine run that copy instead of its
// builtin; both are needed. Only under Wine: on Windows the system's schtasks.exe is never
// replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/win/prelude.h"
#include "base/win/scoped.h"
#include "base/win/wide.h"
#include "platform/errors.h"
#include "platform/windows/ports_windows.h"
#include "state/protected_files.h"
#include "state/runtime.h"
#include "state/startup.h"
#include "support/ports/links.h"
#include "support/ports/temp_dir.h"

namespace state {
namespace {

using base::win::narrow;
using base::win::widen;
using testsupport::directoryNames;
using testsupport::fileExists;
using testsupport::readFileBytes;
using testsupport::TempDir;
using testsupport::writeFileBytes;

std::string environmentVariable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 || n >= value.size()) return {};
  value.resize(n);
  return narrow(value);
}

// Puts the stand-in in place for the whole program and the prefix's own file back at its end.
class FakeSchtasksInstall {
 public:
  // Empty when installed, else why the tests are skipped.
  static const std::string& skipReason() {
    static FakeSchtasksInstall install;
    return install.skip_;
  }
  ~FakeSchtasksInstall() {
    if (!target_.empty() && hadOriginal_) writeFileBytes(target_, original_);
  }

 private:
  FakeSchtasksInstall() {
    if (!testsupport::underWine()) {
      skip_ = "the system's schtasks.exe is replaced only in a Wine test prefix";
      return;
    }
    const std::string prefix = environmentVariable(L"WINEPREFIX");
    auto systemDir = platform::windowsSystemInfo().systemDirectory();
    if (prefix.empty() || !systemDir ||
        !testsupport::unixPath(*systemDir).starts_with(prefix + "/")) {
      skip_ = "WINEPREFIX does not name the prefix this test runs in";
      return;
    }
    // Wine takes the load order from the Unix environment a process starts with, which
    // SetEnvironmentVariableW does not change: ctest sets it for this program.
    if (environmentVariable(L"WINEDLLOVERRIDES").find("schtasks.exe=n") == std::string::npos) {
      skip_ = "WINEDLLOVERRIDES lacks schtasks.exe=n (ctest sets it for this program)";
      return;
    }
    auto self = platform::windowsSystemInfo().executablePath();
    const std::string fake = platform::joinPath(platform::parentPath(*self), "fake_schtasks.exe");
    target_ = platform::joinPath(*systemDir, "schtasks.exe");
    hadOriginal_ = fileExists(target_);
    if (hadOriginal_) original_ = readFileBytes(target_);
    if (!CopyFileW(widen(fake).c_str(), widen(target_).c_str(), FALSE)) {
      skip_ = "cannot copy " + fake + " over " + target_;
      target_.clear();
      return;
    }
  }

  std::string skip_;
  std::string target_;
  bool hadOriginal_ = false;
  std::string original_;
};

class LogonTask : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FakeSchtasksInstall::skipReason().empty())
      GTEST_SKIP() << FakeSchtasksInstall::skipReason();
    SetEnvironmentVariableW(L"FW_FAKE_SCHTASKS_DIR", widen(records.path()).c_str());
    auto sid = ports.system->currentUserSid();
    ASSERT_TRUE(sid) << sid.error().text();
    userSid = *sid;
    taskName = "FerroWindVPN-" + userSid;
  }
  void TearDown() override { SetEnvironmentVariableW(L"FW_FAKE_SCHTASKS_DIR", nullptr); }

  void answer(const std::string& verb, const std::string& text) {
    writeFileBytes(records.file("answer-" + verb), text);
  }
  // The arguments of each run of the stand-in, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (int n = 1; fileExists(records.file("call-" + std::to_string(n) + ".args")); ++n) {
      std::ifstream in(
          std::filesystem::path(widen(records.file("call-" + std::to_string(n) + ".args"))),
          std::ios::binary);
      std::vector<std::string> args;
      for (std::string line; std::getline(in, line);) args.push_back(line);
      out.push_back(args);
    }
    return out;
  }

  platform::Ports ports = platform::systemPorts();
  TempDir root;
  TempDir records;
  std::string userSid, taskName;
};

TEST_F(LogonTask, InstallHandsTheDefinitionToSchtasks) {
  ASSERT_FALSE(installStartupTask(ports, root.path()));

  const auto runs = calls();
  ASSERT_EQ(runs.size(), 1u) << "the stand-in ran once";
  ASSERT_EQ(runs[0].size(), 6u);
  const std::string taskFile = runs[0][4];
  EXPECT_EQ(runs[0],
            (std::vector<std::string>{"/Create", "/TN", taskName, "/XML", taskFile, "/F"}));
  // The prefix's user, and a fresh runtime directory of the data directory, gone afterwards.
  EXPECT_EQ(userSid, "S-1-5-21-0-0-0-1000");
  const std::string scratch = platform::parentPath(taskFile);
  EXPECT_EQ(platform::parentPath(scratch), root.path());
  EXPECT_TRUE(isRuntimeDirectory({scratch.substr(root.path().size() + 1), true, false})) << scratch;
  EXPECT_TRUE(directoryNames(root.path()).empty());

  const std::string xml = readFileBytes(records.file("call-1.xml"));
  auto exe = ports.system->executablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(xml, taskDefinition(userSid, *exe));
  EXPECT_EQ(xml.size(), 753 + 2 * userSid.size() + base::xmlEscapeText(*exe).size());
  EXPECT_NE(xml.find("<UserId>S-1-5-21-0-0-0-1000</UserId>"), std::string::npos);
}

TEST_F(LogonTask, AFailedCreateIsTheInstallsError) {
  answer("create", "1");
  base::Error err = installStartupTask(ports, root.path());
  EXPECT_TRUE(base::is(err, platform::errors::programFailed)) << err.text();
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(directoryNames(root.path()).empty());
}

TEST_F(LogonTask, RemoveWithoutATaskOnlyDeletesTheOptions) {
  ASSERT_FALSE(storeStartup(ports, root.path(), {true}));
  answer("query", "1");
  EXPECT_FALSE(removeStartupTask(ports, root.path()));
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"/Query", "/TN", taskName}}));
  EXPECT_FALSE(fileExists(root.file(std::string(startupFileName))));
}

TEST_F(LogonTask, RemoveDeletesATaskTheQueryFinds) {
  ASSERT_FALSE(storeStartup(ports, root.path(), {true}));
  EXPECT_FALSE(removeStartupTask(ports, root.path()));
  const std::vector<std::vector<std::string>> both{{"/Query", "/TN", taskName},
                                                   {"/Delete", "/TN", taskName, "/F"}};
  EXPECT_EQ(calls(), both);
  EXPECT_FALSE(fileExists(root.file(std::string(startupFileName))));

  answer("delete", "5");
  base::Error err = removeStartupTask(ports, root.path());
  EXPECT_TRUE(base::is(err, platform::errors::programFailed)) << err.text();
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(LogonTask, AHangingSchtasksIsKilledAtItsLimit) {
  answer("create", "hang");
  base::Error err = installStartupTask(ports, root.path());
  EXPECT_TRUE(base::is(err, platform::errors::programKilled)) << err.text();
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(directoryNames(root.path()).empty());
}

}  // namespace
}  // namespace state
