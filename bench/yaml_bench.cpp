// The YAML adapter on a subscription-sized configuration (about 8 MiB): parse to the tree, write
// with sorted keys (the fingerprint's form) and in the original order (the prepared
// configuration's). Targets on the development machine: parse <= 250 ms, sorted write <= 150 ms,
// peak memory <= 150 MB (the peak_rss_mb counter: the process's maximum resident set so far).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/yaml.h"
#include "proxy_config_gen.h"

namespace {

const std::string& config() {
  static const std::string text = base::bench::makeProxyConfig();
  return text;
}

const base::YamlNode& tree() {
  static const base::YamlNode node = [] {
    auto parsed = base::parseYamlMap(config());
    if (!parsed) {
      std::fprintf(stderr, "generated configuration does not parse: %s\n",
                   parsed.error().text().c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return node;
}

void reportPeakMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

void parseToTree(benchmark::State& state) {
  const std::string& text = config();
  for (auto _ : state) {
    auto node = base::parseYamlMap(text);
    if (!node) {
      state.SkipWithError(node.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(node->size());
    state.PauseTiming();  // freeing the tree is not part of reading it
    node = base::YamlNode();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  reportPeakMemory(state);
}

void write(benchmark::State& state, base::YamlOrder order) {
  const base::YamlNode& node = tree();
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = base::writeYaml(node, order);
    if (!text) {
      state.SkipWithError(text.error().text().c_str());
      break;
    }
    size = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  reportPeakMemory(state);
}

void writeSorted(benchmark::State& state) {
  write(state, base::YamlOrder::sorted);
}
void writeOriginal(benchmark::State& state) {
  write(state, base::YamlOrder::original);
}

BENCHMARK(parseToTree)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(writeSorted)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(writeOriginal)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
