// The ports the engine runs the core through, on the real system: the core process port with
// its job, the resolver, the network interfaces. The program is also its own child: started
// with a mode argument it echoes its input, sleeps, or holds a running engine until killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <thread>

#include "base/crypto.h"
#include "engine/engine.h"
#include "engine_env.h"
#include "platform/core_process.h"
#include "platform/files.h"
#include "platform/network_interfaces.h"
#include "platform/resolver.h"
#include "support/environment.h"
#include "support/ports/fake_registry.h"
#include "support/ports/reserved_ports.h"
#include "support/ports/temp_dir.h"
#include "support/wait.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "base/win/scoped.h"
#endif

namespace enginetest {
namespace {

using ::testing::Contains;
using ::testing::Not;
namespace fs = std::filesystem;

// Runs the same executable in two roles. main turns a mode argument into a child that echoes,
// sleeps or holds an engine, and otherwise runs the tests, which start those children through the
// system's core process port. The echo and engine children report through files in the test's
// temporary directory. A child has to be resumed before its result is awaited, and the waits go
// through waitBounded or eventually, both limited by this bound, so a child that hangs becomes a
// failed test.
constexpr auto bound = 20s;

// Child modes.

int echoChild(const std::string& dir) {
#ifdef _WIN32
  // Text mode would turn CR LF into LF and stop at a Ctrl-Z.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  // Reads raw characters up to the end of the input, whitespace included. The child therefore
  // finishes only when the port has written everything and closed its end.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  testsupport::writeFileBytes(platform::joinPath(dir, "input.bin"), input);
  // One entry per line, each with a closing newline, which is the form lines() splits again in the
  // parent.
  std::string env;
  for (const std::string& entry : platform::systemCoreProcesses().environment())
    env += entry + "\n";
  testsupport::writeFileBytes(platform::joinPath(dir, "env.txt"), env);
  testsupport::writeFileBytes(platform::joinPath(dir, "cwd.txt"), fs::current_path().string());
  return 0;
}

// Being noreturn, it lets holdEngineChild end without a return value after a successful start.
[[noreturn]] void sleepForever() {
  for (;;) std::this_thread::sleep_for(1h);
}

// Starts an engine with its data directory in `dir`, writes the core's pid to core.pid and
// waits to be killed.
int holdEngineChild(const std::string& dir) {
  // The engine gets plain pointers to these objects. They stay valid because this function does
  // not return once the engine runs. The registry is a fake, so a killed child leaves no real
  // setting behind.
  testsupport::FakeRegistry registry;
  testsupport::RecordingInternetOptions options;
  testsupport::FakeSystemInfo system;
  system.executable = executablePath();
  CountingProcesses processes(platform::systemCoreProcesses());
  testsupport::ReservedPorts corePorts;
  processes.corePorts = &corePorts;
  FakeResolver resolver;
  resolver.hosts[testLinkHost] = {ip("203.0.113.7")};
  FakeInterfaces interfaces;
  engine::EnginePorts ports;
  ports.os.files = platform::systemPorts().files;
  ports.os.internetSettings = &registry;
  ports.os.internetOptions = &options;
  ports.os.system = &system;
  ports.processes = &processes;
  ports.resolver = &resolver;
  ports.interfaces = &interfaces;
  ports.clock = &base::realClock();
  // Called for the controller port and again for the mixed port; both come from the reservation
  // that processes hands over when the core is resumed.
  ports.freePort = [&] { return corePorts.take(); };
  auto started = engine::startEngine(ports, base::Context::background(), dir, subscription(),
                                     testLink, engine::RoutingOptions{"rule", false, true});
  // The parent sees this case as a core.pid that does not appear within its bound; the reason is
  // on the error output.
  if (!started) {
    std::cerr << "engine did not start: " << started.error().text() << "\n";
    return 1;
  }
  // The parent reads core.pid as soon as it exists. Writing under another name and renaming makes
  // the file appear with its content complete; an empty one would make std::stoul throw.
  testsupport::writeFileBytes(platform::joinPath(dir, "core.pid.tmp"),
                              std::to_string((*started)->process->id()));
  fs::rename(platform::joinPath(dir, "core.pid.tmp"), platform::joinPath(dir, "core.pid"));
  sleepForever();
}

// Parent helpers.

platform::CoreLaunch selfLaunch(std::vector<std::string> args) {
  platform::CoreLaunch launch;
  launch.program = executablePath();
  launch.args = std::move(args);
  // The environment is part of the launch, so a test can add to or remove from this copy before it
  // starts the child.
  launch.environment = platform::systemCoreProcesses().environment();
  return launch;
}

// wait() in the background, so that a child that does not end fails the test instead of
// hanging it.
bool waitBounded(platform::CoreProcess& process) {
  // The future of std::async blocks in its destructor until the task ends. On a timeout the
  // process must therefore be killed first, which lets wait() return; the result is still false,
  // although the child has ended by then.
  auto waiting = std::async(std::launch::async, [&] { process.wait(); });
  if (waiting.wait_for(bound) == std::future_status::ready) return true;
  process.kill();
  waiting.wait();
  return false;
}

// Looks once and does not wait; a caller that expects the end to come polls it through eventually.
bool processGone(std::uint32_t pid) {
#ifdef _WIN32
  // A process that has ended can still be opened while someone holds a handle to it, so opening is
  // not proof of life. Its handle is signaled then, and the wait of zero milliseconds tells the
  // two apart.
  base::win::Handle h(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!h) return true;
  return WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0;
#else
  // Gone, or a zombie nobody has reaped yet.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter follows the program name in parentheses, and that name may itself hold spaces
  // or parentheses, hence the search from the end. In "412 (mihomo) Z 1" the last ')' is at index
  // 11 and the state at index 13.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
#endif
}

template <class F>
bool eventually(F condition) {
  return testsupport::eventually(condition, bound, 50ms);
}

// Only text closed by a newline counts: "a\nb\n" gives "a" and "b", while "a\nb" gives just "a".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

TEST(CoreProcessPort, FeedsTheWholeInputWithTheGivenEnvironmentInTheGivenDirectory) {
  testsupport::TempDir dir;
  // Set before selfLaunch copies the environment, then erased from the copy. If the child still
  // saw it, the port would be passing on the parent's environment and not the launch's.
  testsupport::setEnv("FW_ENGINE_PARENT_ONLY", "1");
  platform::CoreLaunch launch = selfLaunch({"--echo", dir.path()});
  std::erase_if(launch.environment,
                [](const std::string& e) { return e.starts_with("FW_ENGINE_PARENT_ONLY="); });
#ifndef _WIN32
  launch.environment.clear();  // Windows programs need SystemRoot and friends
#endif
  launch.environment.push_back("FW_ENGINE_A=1");
  launch.environment.push_back("FW_ENGINE_B=two words");
  launch.workingDirectory = dir.path();
  // Far more than a pipe's buffer.
  base::SecretBuffer input(3 << 20);
  ASSERT_FALSE(base::randomBytes(input.bytes()));
  // The bytes that a text-mode pipe would change or stop at, put first, where the check below
  // looks for them.
  input[0] = '\r';
  input[1] = '\n';
  input[2] = 0x1A;  // Ctrl-Z
  launch.input = input;

  auto child = platform::systemCoreProcesses().start(launch);
  ASSERT_TRUE(child) << child.error().text();
  input.wipe();  // the port keeps its own copy
  ASSERT_FALSE((*child)->resume());
  ASSERT_TRUE(waitBounded(**child));

  const std::string echoed = testsupport::readFileBytes(dir.file("input.bin"));
  // 3 << 20 is 3145728 bytes. Input cut off at the Ctrl-Z or after one pipe buffer would be far
  // shorter, and the substr below needs a non-empty text to compare.
  ASSERT_EQ(echoed.size(), std::size_t(3) << 20);
  EXPECT_EQ(echoed.substr(0, 3), "\r\n\x1A");
  const std::vector<std::string> env = lines(testsupport::readFileBytes(dir.file("env.txt")));
  EXPECT_THAT(env, Contains("FW_ENGINE_A=1"));
  EXPECT_THAT(env, Contains("FW_ENGINE_B=two words"));
  EXPECT_THAT(env, Not(Contains("FW_ENGINE_PARENT_ONLY=1")));
#ifndef _WIN32
  EXPECT_EQ(env.size(), 2u);
#endif
  // Compares the directories themselves and not their spelling, so a temporary path that leads
  // through a link still matches.
  EXPECT_TRUE(fs::equivalent(testsupport::readFileBytes(dir.file("cwd.txt")), dir.path()));
}

TEST(CoreProcessPort, KillEndsAChildThatWouldRunForEver) {
  auto child = platform::systemCoreProcesses().start(selfLaunch({"--sleep"}));
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_NE((*child)->id(), 0u);
  ASSERT_FALSE((*child)->resume());
  (*child)->kill();
  // The child never ends by itself, so a wait that returns in time is due to the kill above.
  // waitBounded would report false if it had to kill the child itself.
  EXPECT_TRUE(waitBounded(**child));
  (*child)->kill();  // after the end: nothing happens
}

TEST(CoreProcessPort, AProgramThatDoesNotExistDoesNotStart) {
  platform::CoreLaunch launch = selfLaunch({});
  // The folder exists and only the program is missing; the error has to come from start, not from
  // a later resume or wait.
  launch.program = platform::joinPath(platform::parentPath(executablePath()), "no-such-core");
  EXPECT_FALSE(platform::systemCoreProcesses().start(launch));
}

#ifdef _WIN32
TEST(CoreProcessPort, ClosingTheJobKillsItsProcess) {
  platform::CoreProcesses& processes = platform::systemCoreProcesses();
  auto child = processes.start(selfLaunch({"--sleep"}));
  ASSERT_TRUE(child) << child.error().text();
  auto job = processes.newProcessJob();
  ASSERT_TRUE(job) << job.error().text();
  // Assigned before the resume, so that the child is in the job by the time it is let run.
  ASSERT_FALSE(processes.assignProcessJob(**job, (*child)->id()));
  ASSERT_FALSE((*child)->resume());
  // Destroying the job object is the only thing done to end the child here; kill is not called.
  job->reset();
  EXPECT_TRUE(waitBounded(**child));
}
#endif

TEST(CoreProcessPort, TheCoreDiesWithTheClient) {
  testsupport::TempDir dir;
  auto client = platform::systemCoreProcesses().start(selfLaunch({"--hold-engine", dir.path()}));
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_FALSE((*client)->resume());
  const std::string pidFile = dir.file("core.pid");
  const bool running = eventually([&] { return testsupport::fileExists(pidFile); });
  // A failed ASSERT leaves the test at once, so the client has to be killed before it or it would
  // sleep on.
  if (!running) (*client)->kill();
  ASSERT_TRUE(running) << "the child did not start its engine";
  const auto pid = static_cast<std::uint32_t>(std::stoul(testsupport::readFileBytes(pidFile)));
  // Without this check a core that had died early would pass the last expectation for the wrong
  // reason.
  ASSERT_FALSE(processGone(pid));

  // Killed as a crash would end it: nothing of the client's own clean-up runs.
  (*client)->kill();
  ASSERT_TRUE(waitBounded(**client));
  // The core is the client's child, not the test's, so it cannot be waited for and its pid is
  // polled.
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
}

TEST(ResolverPort, LooksUpAddressesUnderTheContext) {
  platform::Resolver& resolver = platform::systemResolver();
  // Numeric addresses need no name server, so these lookups do not depend on the machine's
  // network.
  auto numeric = resolver.lookupHost(base::Context::background(), "127.0.0.1");
  ASSERT_TRUE(numeric) << numeric.error().text();
  EXPECT_THAT(*numeric, Contains(ip("127.0.0.1")));
  auto v6 = resolver.lookupHost(base::Context::background(), "::1");
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_THAT(*v6, Contains(ip("::1")));

  auto ended = base::Context::withCancel(base::Context::background());
  ended.cancel();
  auto refused = resolver.lookupHost(ended.ctx, "localhost");
  // "localhost" would normally resolve; the context, ended before the call, is what must decide
  // the result.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), base::errors::canceled);
}

TEST(NetworkInterfacePort, ListsTheLoopbackUpAndFindsItForTheTunCheck) {
  platform::NetworkInterfaces& interfaces = platform::systemNetworkInterfaces();
  auto list = interfaces.list();
  ASSERT_TRUE(list) << list.error().text();
  // Any named interface that is up will do as the TUN device, since names differ between systems.
  auto up = std::find_if(list->begin(), list->end(), [](const platform::NetworkInterface& i) {
    return i.up && !i.name.empty();
  });
  ASSERT_NE(up, list->end());
  engine::EngineConfig config;
  config.tun = {true, up->name};
  EXPECT_TRUE(engine::isTunUp(interfaces, config));
  // Only the device name changes, so the false result comes from the missing adapter and not from
  // the enable flag.
  config.tun.device = "fw-no-such-adapter";
  EXPECT_FALSE(engine::isTunUp(interfaces, config));
}

TEST(NetworkInterfacePort, AFreeLoopbackPortIsAUserPort) {
  auto port = engine::controllerPort();
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_GT(*port, 0);
  EXPECT_LE(*port, 65535);
}

}  // namespace
}  // namespace enginetest

// Child modes are handled before gtest sees the arguments, so a child runs no tests. The argument
// count must match too: "--echo" without a directory falls through to the test run.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--echo") return enginetest::echoChild(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "--sleep") enginetest::sleepForever();
  if (argc == 3 && std::string(argv[1]) == "--hold-engine")
    return enginetest::holdEngineChild(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
