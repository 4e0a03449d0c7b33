// Crash tests: a child process (this program started again with --crash-child) runs
// savePrivate or enableSystemProxy on real files, and on the real registry (Windows) or a
// file-backed fake (natively), and ends abruptly before its N-th call into the ports, for every
// N until it runs to the end. The parent then checks what a new process finds: the target file
// old or new and never partial, at most one stray temporary file, and a recovery that brings
// back the previous proxy setting or leaves the user's later change alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ports.h"
#include "state/protected_files.h"
#include "state/system_proxy.h"
#include "support/ports/fake_system.h"
#include "support/ports/hooked_ports.h"
#include "support/ports/registry_fixture.h"
#include "support/ports/temp_dir.h"

#ifdef _WIN32
#include "base/win/scoped.h"
#include "base/win/wide.h"
#include "platform/windows/ports_windows.h"
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace state {
namespace {

using testsupport::directoryNames;
using testsupport::readFileBytes;
using testsupport::TempDir;
using testsupport::writeFileBytes;

constexpr int crashedCode = 86;
constexpr int port = 7890;
const std::string oldBytes = "old sealed blob";
const std::string newBytes(200000, 'N');

// --- the child --------------------------------------------------------------------------------

std::unique_ptr<testsupport::RegistryFixture> childRegistry(const std::string& where) {
#ifdef _WIN32
  return std::make_unique<testsupport::ScratchRegistryFixture>(where, true);
#else
  return std::make_unique<testsupport::FakeRegistryFixture>(where);
#endif
}

// --crash-child <savePrivate|enable> <crash before call N> <data dir> <registry>
int runChild(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string operation = argv[2];
  const long crashAt = std::strtol(argv[3], nullptr, 10);
  const std::string dataDir = argv[4];
  auto registry = childRegistry(argv[5]);

  long calls = 0;
  const testsupport::PortHook hook = [&](const testsupport::PortCall&) {
    if (calls++ == crashAt) testsupport::abruptExit(crashedCode);
    return base::Error();
  };
  testsupport::HookedFiles files(*platform::systemPorts().files, hook);
  testsupport::HookedInternetSettings settings(registry->settings(), hook);
  testsupport::RecordingInternetOptions recorded;
  testsupport::HookedInternetOptions options(recorded, hook);
  platform::Ports ports;
  ports.files = &files;
  ports.internetSettings = &settings;
  ports.internetOptions = &options;

  base::Error err;
  if (operation == "savePrivate") {
    err = savePrivate(files, platform::joinPath(dataDir, subscriptionFileName), newBytes);
  } else if (operation == "enable") {
    err = enableSystemProxy(ports, dataDir, port);
  } else {
    return 2;
  }
  return err ? 1 : 0;
}

// --- the parent -------------------------------------------------------------------------------

std::string selfPath() {
#ifdef _WIN32
  return *platform::windowsSystemInfo().executablePath();
#else
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
#endif
}

// Runs this program as a child with the arguments and returns its exit code.
int spawnChild(const std::vector<std::string>& args) {
  const std::string self = selfPath();
#ifdef _WIN32
  std::wstring line = L"\"" + base::win::widen(self) + L"\"";
  for (const std::string& a : args) line += L" \"" + base::win::widen(a) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(base::win::widen(self).c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &info))
    return -1;
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
#else
  std::vector<std::string> all = {self};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
#endif
}

int countWithPrefix(const std::string& dir, std::string_view prefix) {
  int n = 0;
  for (const std::string& name : directoryNames(dir)) n += name.starts_with(prefix);
  return n;
}

struct Outcome {
  int crashes = 0;
  bool completed = false;
};

TEST(Crash, SavePrivateLeavesTheOldOrTheNewFileAndAtMostOneTempFile) {
  Outcome outcome;
  bool sawOld = false, sawNew = false;
  for (int crashAt = 0; !outcome.completed && crashAt < 100; ++crashAt) {
    SCOPED_TRACE(crashAt);
    TempDir data;
    const std::string target = data.file(std::string(subscriptionFileName));
    writeFileBytes(target, oldBytes);
    const int code = spawnChild(
        {"--crash-child", "savePrivate", std::to_string(crashAt), data.path(), "unused"});
    ASSERT_TRUE(code == crashedCode || code == 0) << "child exit code " << code;
    if (code == 0)
      outcome.completed = true;
    else
      ++outcome.crashes;

    const std::string now = readFileBytes(target);
    ASSERT_TRUE(now == oldBytes || now == newBytes) << "partial file of " << now.size();
    sawOld |= now == oldBytes;
    sawNew |= now == newBytes;
    EXPECT_LE(countWithPrefix(data.path(), ".vault-"), code == 0 ? 0 : 1);
    EXPECT_EQ(directoryNames(data.path()).size() - countWithPrefix(data.path(), ".vault-"), 1u);

    // The next save in this process works whatever the child left.
    ASSERT_FALSE(savePrivate(*platform::systemPorts().files, target, std::string("later")));
    EXPECT_EQ(readFileBytes(target), "later");
  }
  EXPECT_TRUE(outcome.completed);
  EXPECT_GE(outcome.crashes, 5) << "create, write, flush, close and move are boundaries";
  EXPECT_TRUE(sawOld);
  EXPECT_TRUE(sawNew);
}

struct Initial {
  const char* name;
  std::optional<std::pair<std::string, std::uint32_t>> server;
  std::optional<std::uint32_t> enable;
};

const Initial initials[] = {
    {"nothing set", std::nullopt, std::nullopt},
    {"corporate proxy on", std::make_pair(std::string("corp:3128"), platform::regExpandSz), 1u},
    {"proxy off", std::make_pair(std::string("corp:3128"), platform::regSz), 0u},
};

void putInitial(testsupport::RegistryFixture& registry, const Initial& initial) {
  if (initial.server)
    registry.setString(proxyServerValue, initial.server->first, initial.server->second);
  else
    registry.erase(proxyServerValue);
  if (initial.enable)
    registry.setDword(proxyEnableValue, *initial.enable);
  else
    registry.erase(proxyEnableValue);
  registry.erase(autoConfigUrlValue);
}

std::string describe(testsupport::RegistryFixture& registry) {
  std::string s;
  for (std::string_view name : {proxyServerValue, proxyEnableValue}) {
    auto v = registry.get(name);
    s += std::string(name) + "=" + (v ? std::to_string(v->type) + ":" + v->data : "-") + ";";
  }
  return s;
}

TEST(Crash, EnableSystemProxyIsAlwaysRecoverable) {
  for (const Initial& initial : initials) {
    for (bool userChangesIt : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << initial.name << (userChangesIt ? ", user changes it" : ""));
      Outcome outcome;
      for (int crashAt = 0; !outcome.completed && crashAt < 100; ++crashAt) {
        SCOPED_TRACE(crashAt);
        TempDir data;
#ifdef _WIN32
        const std::string where = testsupport::ScratchRegistryFixture::randomName();
        testsupport::ScratchRegistryFixture registry(where);
#else
        const std::string where = data.file("registry.json");
        testsupport::FakeRegistryFixture registry(where);
#endif
        putInitial(registry, initial);
        const std::string before = describe(registry);

        const int code =
            spawnChild({"--crash-child", "enable", std::to_string(crashAt), data.path(), where});
        ASSERT_TRUE(code == crashedCode || code == 0) << "child exit code " << code;
        if (code == 0)
          outcome.completed = true;
        else
          ++outcome.crashes;
        EXPECT_LE(countWithPrefix(data.path(), ".system-proxy-"), code == 0 ? 0 : 1);

        // A new process: the registry as the child left it (the fake reloads its file).
#ifdef _WIN32
        testsupport::RegistryFixture& now = registry;
#else
        testsupport::FakeRegistryFixture now(where);
#endif
        if (userChangesIt) now.setString(proxyServerValue, "user:8888");
        const std::string expected = userChangesIt ? describe(now) : before;
        testsupport::RecordingInternetOptions options;
        platform::Ports ports;
        ports.files = platform::systemPorts().files;
        ports.internetSettings = &now.settings();
        ports.internetOptions = &options;
        ASSERT_FALSE(recoverSystemProxy(ports, data.path()));
        EXPECT_EQ(describe(now), expected);
        EXPECT_FALSE(testsupport::fileExists(data.file(std::string(proxyJournalFileName))));
      }
      EXPECT_TRUE(outcome.completed);
      EXPECT_GE(outcome.crashes, 10);
    }
  }
}

}  // namespace
}  // namespace state

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--crash-child") return state::runChild(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
