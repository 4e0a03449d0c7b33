// The engine's telemetry.
//
// Log interpretation: addLog over a mix of lines as the core writes them while traffic flows
// (connections with and without a rule, failed dials, DNS queries, answers and cache hits, TUN
// and configuration events, other lines), each with its level. Target: >= 500,000 lines per
// second (items_per_second).
//
// Snapshots: one whole `snapshot` call against the stand-in core (core-double, installed beside
// this program as mihomo with a geodata folder) listing N live connections through its
// x-double-connections key: the configuration, the groups and GET /connections over loopback,
// decoding, the 120 newest rows and the copies of the histories. Target on the development
// machine: <= 25 ms for 5,000 connections. reply_kib is the size of the /connections reply;
// replies over the controller's 2 MiB limit end in a decoding error (label "error: ...").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "base/context.h"
#include "engine/engine.h"
#include "engine/history.h"
#include "net/http.h"
#include "platform/ports.h"
#include "platform/resolver.h"

namespace {

using namespace std::chrono_literals;

// --- log interpretation ----------------------------------------------------------------------

struct LogLine {
  std::string level;
  std::string payload;
};

// 64 lines in the proportions of a busy core: mostly connections and DNS.
std::vector<LogLine> logMix() {
  std::vector<LogLine> lines;
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    const std::string host = "api-" + n + ".example.com";
    lines.push_back({"info", "[TCP] 127.0.0.1:5" + n + "321 --> " + host +
                                 ":443 match DomainSuffix(example.com) using Proxy[node-" + n +
                                 "]"});
    lines.push_back({"info", "[UDP] 198.18.0.1:6" + n + "000 --> 8.8.8." + n +
                                 ":53 match IPCIDR(8.8.8.0/24) using DIRECT"});
    lines.push_back({"info", "[TCP] 127.0.0.1:4" + n + "100 --> cdn-" + n +
                                 ".static.test:80 doesn't match any rule using DIRECT"});
    lines.push_back({"warning", "[TCP] dial Proxy (match DomainSuffix/test) 127.0.0.1:5" + n +
                                    "322 --> " + host + ":443 error: connect: connection refused"});
    lines.push_back({"debug", "[DNS] resolve " + host + " A"});
    lines.push_back({"debug", "[DNS] " + host + " --> [203.0.113." + n + " 203.0.113.9" + n +
                                  "] A from 223.5.5.5"});
    lines.push_back({"debug", "[DNS] cache hit " + host + " --> [203.0.113." + n +
                                  "] A, expire at 2026-12-31 12:00:00"});
    lines.push_back({"debug", "[DNS] resolve www-" + n + ".example.org AAAA"});
  }
  for (int i = 0; i < 8; ++i) {
    lines[static_cast<std::size_t>(i) * 8 + 7] =
        i % 4 == 0
            ? LogLine{"info", "[TUN] Tun adapter listening at: Ferrowind([198.18.0.1/30],[])"}
        : i % 4 == 1 ? LogLine{"info", "Start initial configuration in progress"}
        : i % 4 == 2 ? LogLine{"info", "Mixed(http+socks) proxy listening at: 127.0.0.1:7890"}
                     : LogLine{"error", "Start TUN listening error: permission denied"};
  }
  return lines;
}

void BM_addLog(benchmark::State& state) {
  const std::vector<LogLine> lines = logMix();
  engine::EngineHistory history;
  engine::WallTime at = std::chrono::system_clock::now();
  std::size_t i = 0;
  for (auto _ : state) {
    const LogLine& line = lines[i++ % lines.size()];
    at += 1ms;
    history.addLog(line.level, line.payload, at);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_addLog);

// --- snapshots -------------------------------------------------------------------------------

// Where the program lies: the core is looked up beside it.
class BenchSystem final : public platform::SystemInfo {
 public:
  base::Result<std::string> currentUserSid() override { return std::string("S-1-5-21-0-0-0-1000"); }
  base::Result<std::string> systemDirectory() override { return std::string("/"); }
  base::Result<std::string> executablePath() override {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  base::Result<std::string> localAppData() override {
    return std::filesystem::temp_directory_path().string();
  }
};

// The subscription host is not looked up: no control routes, which rule mode without TUN does
// not need.
class NoResolver final : public platform::Resolver {
 public:
  base::Result<std::vector<base::IpAddr>> lookupHost(const base::Context&,
                                                     const std::string&) override {
    return base::fail(platform::errors::lookupFailed);
  }
};

std::string subscription(int connections) {
  return R"(proxies:
  - {name: node-a, type: ss, server: a.invalid, port: 8388, cipher: aes-128-gcm, password: pa}
  - {name: node-b, type: ss, server: b.invalid, port: 8388, cipher: aes-128-gcm, password: pb}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node-a, node-b]}
  - {name: Other, type: select, proxies: [DIRECT, node-a]}
rules: ['DOMAIN-SUFFIX,test,Proxy', 'MATCH,DIRECT']
x-double-connections: )" +
         std::to_string(connections) + "\n";
}

// A running engine over a fresh data directory, stopped and cleaned up on destruction.
struct Run {
  explicit Run(int connections) {
    static std::atomic<int> serial{0};
    dataDir =
        (std::filesystem::temp_directory_path() /
         ("fw-telemetry-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++serial)))
            .string();
    std::filesystem::create_directories(dataDir);
    engine::EnginePorts ports = engine::systemEnginePorts();
    ports.os.system = &system;
    ports.resolver = &resolver;
    auto bound = base::Context::withTimeout(base::Context::background(), base::realClock(), 30s);
    auto started = engine::startEngine(ports, bound.ctx, dataDir, subscription(connections),
                                       "https://sub1.ferrowind.example:31877/sub/bench",
                                       engine::RoutingOptions{"rule", false, true});
    bound.cancel();
    if (started)
      e = *started;
    else
      error = started.error().text();
  }
  ~Run() {
    e.reset();
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
  }

  // The size of the /connections reply.
  std::size_t replyBytes() const {
    auto client = net::newClient({.proxy = net::ProxyMode::none, .keepAlive = false});
    net::Request request;
    request.url = e->base + "/connections";
    request.headers.set("Authorization", "Bearer " + std::string(e->secret.view()));
    auto response = client->send(base::Context::background(), std::move(request));
    if (!response) return 0;
    auto all = response->body->readAll(std::size_t(256) << 20);
    return all ? all->size() : 0;
  }

  BenchSystem system;
  NoResolver resolver;
  std::string dataDir;
  std::shared_ptr<engine::Engine> e;
  std::string error;
};

void BM_snapshot(benchmark::State& state) {
  Run run(static_cast<int>(state.range(0)));
  if (!run.e) {
    state.SkipWithError(("the stand-in core did not start: " + run.error).c_str());
    return;
  }
  const std::size_t reply = run.replyBytes();
  std::size_t rows = 0;
  std::string failure;
  for (auto _ : state) {
    auto [snapshot, err] = run.e->snapshot(base::Context::background());
    rows = snapshot.connections.size();
    if (err) failure = err.text();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["reply_kib"] = static_cast<double>(reply) / 1024.0;
  state.counters["rows"] = static_cast<double>(rows);
  if (!failure.empty()) state.SetLabel("error: " + failure);
}
BENCHMARK(BM_snapshot)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
