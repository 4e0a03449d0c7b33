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
// machine: <= 25 ms for 5,000 connections. reply_kib is the size of the /connections reply.
//
// Snapshot against the bare transfer (BM_snapshotAgainstTransfer): the same core, and in each
// iteration, in an order that rotates so that no figure always runs first, each of
//   snapshot_ms     the client's whole snapshot, as the product runs it (no keep-alive);
//   transfer_ms     the floor: a plain socket client that only receives the same three replies
//                   (GET /configs, /proxies, /connections), each on a fresh connection as the
//                   controller client makes them, and drops the bytes;
//   http_ms         the project's HTTP client receiving the same three replies without decoding
//                   them: the part of the snapshot that is transport;
//   snapshot_ka_ms  the snapshot through a controller client with keep-alive connections;
//   transfer_ka_ms  the plain client with the three requests on one kept-alive connection.
// Each figure is the median over the iterations; ratio = snapshot_ms / transfer_ms (goal:
// <= 1.5 with 5,000 connections), ka_ratio = snapshot_ka_ms / snapshot_ms. The reported time is
// the snapshot's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "core-double/socket.h"
#include "engine/connections_reply.h"
#include "engine/engine.h"
#include "engine/history.h"
#include "net/http.h"
#include "platform/ports.h"
#include "platform/resolver.h"
#include "support/memory_body.h"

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

// The controller client with keep-alive switched on and off between calls: both clients are
// made with the engine's own options, one of them with keep-alive connections.
class SwitchedClient final : public net::Client {
 public:
  explicit SwitchedClient(const net::ClientOptions& options)
      : plain_(net::newClient(options)), kept_(net::newClient(keptAlive(options))) {}
  base::Result<net::Response> send(const base::Context& ctx, net::Request request) override {
    return (keepAlive ? kept_ : plain_)->send(ctx, std::move(request));
  }
  std::atomic<bool> keepAlive{false};

 private:
  static net::ClientOptions keptAlive(net::ClientOptions options) {
    options.keepAlive = true;
    return options;
  }
  std::shared_ptr<net::Client> plain_, kept_;
};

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
    ports.newHttpClient =
        [this](const net::ClientOptions& options) -> std::shared_ptr<net::Client> {
      if (options.proxy != net::ProxyMode::none) return net::newClient(options);
      auto made = std::make_shared<SwitchedClient>(options);
      controller = made;
      return made;
    };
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
  std::size_t replyBytes() const { return reply().size(); }

  // The /connections reply.
  std::string reply() const {
    auto client = net::newClient({.proxy = net::ProxyMode::none, .keepAlive = false});
    net::Request request;
    request.url = e->base + "/connections";
    request.headers.set("Authorization", "Bearer " + std::string(e->secret.view()));
    auto response = client->send(base::Context::background(), std::move(request));
    if (!response) return {};
    auto all = response->body->readAll(std::size_t(256) << 20);
    return all ? std::string(all->view()) : std::string();
  }

  BenchSystem system;
  NoResolver resolver;
  std::shared_ptr<SwitchedClient> controller;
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

// The reading of GET /connections alone, from memory: the decoding, the id and time checks and
// the heap of the newest rows, without the transfer, into a buffer of the reply's size as the
// snapshot reads it.
void BM_readConnectionReply(benchmark::State& state) {
  Run run(static_cast<int>(state.range(0)));
  if (!run.e) {
    state.SkipWithError(("the stand-in core did not start: " + run.error).c_str());
    return;
  }
  const std::string reply = run.reply();
  for (auto _ : state) {
    testsupport::MemoryBody body(reply);
    auto read = engine::readConnectionReply(body, reply.size());  // the reply's Content-Length
    if (!read) state.SkipWithError(read.error().text().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_readConnectionReply)->Arg(5000)->Unit(benchmark::kMillisecond);

// The three replies of a snapshot received by a plain socket client and dropped.
class BareClient {
 public:
  BareClient(int port, std::string_view secret) : port_(static_cast<std::uint16_t>(port)) {
    for (const char* path : {"/configs", "/proxies", "/connections"})
      requests_.push_back(std::string("GET ") + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + std::string(secret) + "\r\n\r\n");
  }

  // Each reply on a fresh connection; the bytes received, 0 on a failure.
  std::size_t fresh() {
    std::size_t total = 0;
    for (const std::string& request : requests_) {
      auto s = open();
      if (!s) return 0;
      const std::size_t n = exchange(*s, request);
      if (n == 0) return 0;
      total += n;
    }
    return total;
  }

  // The three replies on one connection kept open from call to call.
  std::size_t keptAlive() {
    std::size_t total = 0;
    for (const std::string& request : requests_) {
      std::size_t n = kept_.valid() ? exchange(kept_, request) : 0;
      if (n == 0) {  // closed by the server since the last call: once more on a new connection
        auto s = open();
        if (!s) return 0;
        kept_ = std::move(*s);
        n = exchange(kept_, request);
      }
      if (n == 0) return 0;
      total += n;
    }
    return total;
  }

 private:
  std::optional<coredouble::Socket> open() {
    auto s = coredouble::connectTo(base::IpAddr::v4({127, 0, 0, 1}), port_, 2000ms);
    if (!s) return std::nullopt;
    return std::move(*s);
  }

  // One request and its reply (the head, then Content-Length bytes); the bytes of the reply.
  std::size_t exchange(coredouble::Socket& s, const std::string& request) {
    if (s.sendAll(request)) return 0;
    std::size_t got = 0, head = std::string::npos, length = 0;
    std::string start;  // the bytes up to the end of the head
    while (head == std::string::npos || got < head + length) {
      auto n = s.receive(buffer_.data(), buffer_.size());
      if (!n || *n == 0) return 0;
      got += *n;
      if (head != std::string::npos) continue;
      start.append(buffer_.data(), *n);
      const std::size_t end = start.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      head = end + 4;
      const std::size_t field = start.find("Content-Length: ");
      if (field == std::string::npos || field > end) return 0;
      length = std::strtoull(start.c_str() + field + 16, nullptr, 10);
    }
    return got;
  }

  std::uint16_t port_;
  std::vector<std::string> requests_;
  std::array<char, 64 * 1024> buffer_{};
  coredouble::Socket kept_;
};

// The three replies through the project's HTTP client, read and dropped.
std::size_t httpTransfer(net::Client& client, const std::string& base, std::string_view secret) {
  std::size_t total = 0;
  std::uint8_t chunk[64 * 1024];
  for (const char* path : {"/configs", "/proxies", "/connections"}) {
    net::Request request;
    request.url = base + path;
    request.headers.set("Authorization", "Bearer " + std::string(secret));
    auto response = client.send(base::Context::background(), std::move(request));
    if (!response || response->status != 200) return 0;
    for (;;) {
      auto n = response->body->read(chunk, sizeof chunk);
      if (!n) return 0;
      if (*n == 0) break;
      total += *n;
    }
  }
  return total;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void BM_snapshotAgainstTransfer(benchmark::State& state) {
  Run run(static_cast<int>(state.range(0)));
  if (!run.e || !run.controller) {
    state.SkipWithError(("the stand-in core did not start: " + run.error).c_str());
    return;
  }
  BareClient bare(run.e->port, run.e->secret.view());
  auto http = net::newClient(engine::controllerClientOptions());
  std::string failure;
  auto snapshot = [&](bool keepAlive) {
    run.controller->keepAlive = keepAlive;
    auto [taken, err] = run.e->snapshot(base::Context::background());
    if (err) failure = err.text();
    if (taken.connections.size() != std::min<std::size_t>(engine::historyLimit, state.range(0)))
      failure = "a snapshot with " + std::to_string(taken.connections.size()) + " rows";
    benchmark::DoNotOptimize(taken);
  };
  auto transferred = [&](std::size_t bytes) {
    if (bytes == 0) failure = "a bare transfer failed";
    benchmark::DoNotOptimize(bytes);
  };

  enum Figure { snapshotPlain, transferFresh, httpFresh, snapshotKept, transferKept, figures };
  std::vector<double> samples[figures];
  std::size_t round = 0;
  for (auto _ : state) {
    double snapshotSeconds = 0;
    for (int k = 0; k < figures; ++k) {
      const auto figure = static_cast<Figure>((round + static_cast<std::size_t>(k)) % figures);
      const auto begin = std::chrono::steady_clock::now();
      switch (figure) {
        case snapshotPlain:
          snapshot(false);
          break;
        case transferFresh:
          transferred(bare.fresh());
          break;
        case httpFresh:
          transferred(httpTransfer(*http, run.e->base, run.e->secret.view()));
          break;
        case snapshotKept:
          snapshot(true);
          break;
        case transferKept:
          transferred(bare.keptAlive());
          break;
        case figures:
          break;
      }
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      samples[figure].push_back(seconds);
      if (figure == snapshotPlain) snapshotSeconds = seconds;
    }
    ++round;
    state.SetIterationTime(snapshotSeconds);
  }
  run.controller->keepAlive = false;

  auto ms = [&](Figure f) { return median(samples[f]) * 1e3; };
  state.counters["snapshot_ms"] = ms(snapshotPlain);
  state.counters["transfer_ms"] = ms(transferFresh);
  state.counters["http_ms"] = ms(httpFresh);
  state.counters["snapshot_ka_ms"] = ms(snapshotKept);
  state.counters["transfer_ka_ms"] = ms(transferKept);
  state.counters["ratio"] = ms(transferFresh) > 0 ? ms(snapshotPlain) / ms(transferFresh) : 0;
  state.counters["ka_ratio"] = ms(snapshotPlain) > 0 ? ms(snapshotKept) / ms(snapshotPlain) : 0;
  if (!failure.empty()) state.SetLabel("error: " + failure);
}
BENCHMARK(BM_snapshotAgainstTransfer)
    ->Arg(5000)
    ->Arg(1000)
    ->Arg(0)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
