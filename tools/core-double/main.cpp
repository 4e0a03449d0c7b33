// core-double: the stand-in proxy core, launched as the client launches the real one:
//   core-double -d RUNTIME_DIR -f -
// with the configuration on standard input (or -f FILE). See README.md.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "base/win/scoped.h"
// shellapi.h needs the types of windows.h.
#include <shellapi.h>
#endif

#include "base/clock.h"
#include "core-double/config.h"
#include "core-double/connections.h"
#include "core-double/controller.h"
#include "core-double/core.h"
#include "core-double/dns.h"
#include "core-double/log_hub.h"
#include "core-double/mixed_port.h"
#include "core-double/socket.h"

namespace {

namespace fs = std::filesystem;
using namespace coredouble;

// Each of these must be a regular file directly in the runtime directory, or start-up is refused.
constexpr const char* geodataFiles[] = {"GeoSite.dat", "GeoIP.dat", "geoip.metadb", "ASN.mmdb"};

// The arguments as paths, so that a runtime directory outside the ANSI code page survives on
// Windows, where main's argv is converted to it.
std::vector<fs::path> arguments(int argc, char** argv) {
  std::vector<fs::path> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  // A failed conversion gives null; the list then stays empty and main ends with the usage
  // message.
  const base::win::LocalMemory<wchar_t**> wide(::CommandLineToArgvW(::GetCommandLineW(), &n));
  for (int i = 1; wide && i < n; ++i) out.emplace_back(wide.get()[i]);
#else
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

[[noreturn]] void refuse(int code, const std::string& message) {
  std::fprintf(stderr, "core-double: %s\n", message.c_str());
  // std::_Exit need not flush stdio buffers, so both streams are flushed by hand or the last log
  // lines could be lost.
  std::fflush(stderr);
  std::fflush(stdout);
  // Detached connection threads may still run: leave without destructors.
  std::_Exit(code);
}

std::string utf8Text(const fs::path& path) {
  std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// Empty input is not a failure: it gives an empty string, which goes on to parseConfig. Only a
// broken stream gives nullopt.
std::optional<std::string> readAll(std::istream& in) {
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> runtime, file;
  std::vector<fs::path> args = arguments(argc, argv);
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option that comes last, without its value, falls through to the usage error. When an
    // option is repeated, the later value wins.
    bool hasValue = i + 1 < args.size();
    if (args[i] == "-d" && hasValue) {
      runtime = args[++i];
    } else if (args[i] == "-f" && hasValue) {
      file = args[++i];
    } else {
      refuse(2, "usage: core-double -d RUNTIME_DIR -f CONFIG|-");
    }
  }
  if (!runtime || !file) refuse(2, "usage: core-double -d RUNTIME_DIR -f CONFIG|-");

  std::optional<std::string> yaml;
  if (*file == "-") {
#ifdef _WIN32
    // Text mode would turn CR LF into LF and stop at a Ctrl-Z.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    yaml = readAll(std::cin);
  } else {
    std::ifstream in(*file, std::ios::binary);
    if (in) yaml = readAll(in);
  }
  if (!yaml) refuse(1, "could not read the configuration");

  auto config = parseConfig(*yaml);
  if (!config) refuse(1, "Parse config error: " + config.error().text());

  for (const char* name : geodataFiles) {
    // The overload with an error code does not throw, so a directory that cannot be read is
    // reported like a missing file.
    std::error_code ec;
    if (!fs::is_regular_file(*runtime / name, ec))
      refuse(1, std::string("geodata ") + name + " not found in " + utf8Text(*runtime));
  }

  const Behaviour& behaviour = config->behaviour;
  if (behaviour.startupDelayMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.startupDelayMs));
  // This comes after the delay, so a configuration that sets both waits first and then exits with
  // the given code.
  if (behaviour.exitDuringStartup)
    refuse(*behaviour.exitDuringStartup,
           "exiting during start-up as x-double-exit-during-startup asks");

  // This has to precede every bind and dial, because Winsock calls fail until it has been started.
  if (base::Error e = initSockets()) refuse(1, e.text());
  LogHub log(stdout, parseLevel(config->logLevel).value_or(LogLevel::info));
  Core core(*config, log);
  // Detached threads keep references to these locals. From here on main never returns: it sleeps
  // for good or leaves through refuse, which skips destructors, so the references stay valid.
  ConnectionTable connections;
  Resolver resolver(log, base::realClock());
  MixedPort mixed(core, connections, resolver, log);
  Controller controller(core, connections, log);

  log.publish(LogLevel::info, "Start initial configuration in progress");
  // Port 0 means that no listener is opened. Both ports are bound before mixed.run starts
  // accepting, so a controller port that is taken ends the process before any proxy client is
  // served.
  if (config->mixedPort != 0)
    if (base::Error e = mixed.bind(config->mixedPort))
      refuse(1, "Start Mixed(http+socks) server error: " + e.text());
  core.start();
  if (config->controllerPort != 0)
    if (base::Error e = controller.bind(config->controllerPort))
      refuse(1, "External controller listen error: " + e.text());
  if (config->mixedPort != 0) mixed.run();

  if (config->controllerPort == 0) {
    // Returning from main would end the process and the accept thread with it, so the main thread
    // just sleeps.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // The controller runs on the main thread; if it ever returns, with or without an error, the
  // process ends with code 1.
  base::Error e = controller.run();
  refuse(1, e ? e.text() : "controller stopped");
}
