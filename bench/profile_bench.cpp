// The subscription path on a subscription-sized configuration (about 8 MiB): the check of a
// fetched reply, the fingerprint and the Windows preparation, alone, each from the bytes, and
// from one read as the connection supervisor runs them at a refresh. Targets on the
// development machine: the sequence <= 600 ms, peak memory <= 150 MB (peak_rss_mb: the
// process's maximum resident set so far; run one benchmark per process with
// --benchmark_filter for its own peak).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "profile/config.h"
#include "profile/prepare.h"
#include "profile/service.h"
#include "proxy_config_gen.h"

namespace {

const std::string& config() {
  static const std::string text = [] {
    std::string t = base::bench::makeProxyConfig();
    if (t.size() > profile::maxConfigurationSize) {
      std::fprintf(stderr, "generated configuration is over 8 MiB: %zu bytes\n", t.size());
      std::abort();
    }
    return t;
  }();
  return text;
}

const std::string secret(64, 'f');

profile::PrepareOptions windowsOptions() {
  profile::PrepareOptions o;
  o.Platform = "windows";
  o.ControllerPort = 9097;
  o.Secret = secret;
  o.MixedPort = 7890;
  o.CoreLog = true;
  return o;
}

void reportPeakMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

void parseConfiguration(benchmark::State& state) {
  const std::string& text = config();
  for (auto _ : state) {
    auto tree = profile::parse(text);
    if (!tree) {
      state.SkipWithError(tree.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(tree->size());
  }
  reportPeakMemory(state);
}

void fingerprint(benchmark::State& state) {
  const std::string& text = config();
  for (auto _ : state) {
    auto digest = profile::Fingerprint(text);
    if (!digest) {
      state.SkipWithError(digest.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(digest->data());
  }
  reportPeakMemory(state);
}

void prepareWindows(benchmark::State& state) {
  const std::string& text = config();
  const profile::PrepareOptions options = windowsOptions();
  for (auto _ : state) {
    auto prepared = profile::Prepare(text, options);
    if (!prepared) {
      state.SkipWithError(prepared.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(prepared->data());
  }
  reportPeakMemory(state);
}

// What a refresh costs after the fetch, each step from the bytes: three parses of the same text.
void parseFingerprintPrepare(benchmark::State& state) {
  const std::string& text = config();
  const profile::PrepareOptions options = windowsOptions();
  for (auto _ : state) {
    auto tree = profile::parse(text);
    auto digest = profile::Fingerprint(text);
    auto prepared = profile::Prepare(text, options);
    if (!tree || !digest || !prepared) {
      state.SkipWithError("a step failed");
      break;
    }
    benchmark::DoNotOptimize(prepared->data());
  }
  reportPeakMemory(state);
}

// What a refresh costs after the fetch as the supervisor runs it: one read, the fingerprint of
// that tree, the preparation of the same tree.
void refreshFromOneRead(benchmark::State& state) {
  const std::string& text = config();
  const profile::PrepareOptions options = windowsOptions();
  for (auto _ : state) {
    profile::Subscription subscription(base::SecretBuffer::copyOf(text));
    base::Error read = subscription.read();
    auto digest = read ? base::Result<std::string>(base::fail(read))
                       : profile::Fingerprint(subscription.tree());
    auto tree = subscription.takeTree();
    auto prepared = tree ? profile::Prepare(std::move(*tree), options)
                         : base::Result<base::SecretBuffer>(base::fail(tree.error()));
    if (!digest || !prepared) {
      state.SkipWithError("a step failed");
      break;
    }
    benchmark::DoNotOptimize(prepared->data());
  }
  reportPeakMemory(state);
}

BENCHMARK(parseConfiguration)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(fingerprint)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(prepareWindows)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(parseFingerprintPrepare)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(refreshFromOneRead)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
