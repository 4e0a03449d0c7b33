// Where the time of one subscription parse goes: libyaml's event reader alone, the client's tree
// builder on top of it (base::parseYamlMap, in pieces side by side and whole on one thread), and,
// when Debian's libfyaml is installed, libfyaml's event reader alone, all on the same bytes. Run
// interleaved:
//   yaml_parsers_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=9
// The bytes are the benchmarks' generated configuration, or the file FW_BENCH_CONFIG names.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <yaml.h>
#ifdef FW_HAVE_LIBFYAML
#include <libfyaml.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "base/yaml.h"
#include "proxy_config_gen.h"

namespace {

const std::string& config() {
  static const std::string text = [] {
    if (const char* path = std::getenv("FW_BENCH_CONFIG")) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::abort();
      }
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    return base::bench::makeProxyConfig();
  }();
  return text;
}

void reportPeakMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["bytes"] = static_cast<double>(config().size());
}

// Every event of the text, each released at once: the floor under any tree built on libyaml.
void libyamlEvents(benchmark::State& state) {
  const std::string& text = config();
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    std::size_t events = 0;
    for (bool more = true; more;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        state.SkipWithError("libyaml refused the text");
        break;
      }
      more = event.type != YAML_STREAM_END_EVENT;
      ++events;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  reportPeakMemory(state);
}

// The client's tree: libyaml's events, scalar resolution, aliases, merge keys, duplicate checks;
// read in pieces on the machine's cores (threads 0) or whole on one (threads 1).
void treeBuilder(benchmark::State& state) {
  const std::string& text = config();
  const base::YamlReadOptions options{.threads = static_cast<unsigned>(state.range(0))};
  for (auto _ : state) {
    auto tree = base::parseYamlMap(text, options);
    if (!tree) {
      state.SkipWithError(tree.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(tree->size());
  }
  reportPeakMemory(state);
}

#ifdef FW_HAVE_LIBFYAML
void libfyamlEvents(benchmark::State& state) {
  const std::string& text = config();
  for (auto _ : state) {
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
    fy_parser* parser = fy_parser_create(&cfg);
    if (!parser || fy_parser_set_string(parser, text.data(), text.size()) != 0) {
      state.SkipWithError("libfyaml parser not created");
      if (parser) fy_parser_destroy(parser);
      break;
    }
    std::size_t events = 0;
    while (fy_event* event = fy_parser_parse(parser)) {
      ++events;
      fy_parser_event_free(parser, event);
    }
    if (fy_parser_get_stream_error(parser)) state.SkipWithError("libfyaml refused the text");
    fy_parser_destroy(parser);
    benchmark::DoNotOptimize(events);
  }
  reportPeakMemory(state);
}
BENCHMARK(libfyamlEvents)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(libyamlEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(treeBuilder)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
