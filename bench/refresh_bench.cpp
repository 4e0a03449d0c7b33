// The client's refresh pipeline on one subscription, as the supervisor and the Windows engine run
// it after the fetch: one read of the text (the fetch's check), the fingerprint from that tree,
// the counts, and the core's configuration with the control routes, written once.
//
//   refresh_bench FILE [ITERATIONS]       the file's bytes
//   refresh_bench --hostile NAME [ITER]   a hostile but valid subscription just under 8 MiB
//   refresh_bench --list                  the hostile shapes
//   --parse-only before the rest: only the read of the text (the floor of the pipeline)
//   --emit before the rest: writes the hostile shape's text to standard output instead (for
//     another build of this program to read as FILE)
//   --unbounded before the rest: hostile shapes filled to the size limit alone, past the reader's
//     node budget, which the reader must refuse (prints the peak memory of the refusal)
//
// The hostile shapes are as large as the reader still accepts: as close to 8 MiB as the shape
// allows, and no more nodes than its node budget.
//
// Prints the median wall time of the iterations and the process's peak resident memory, so that
// a script can run it interleaved with another program on the same bytes (bench/refresh_vs_go).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.h"
#include "engine/engine.h"
#include "profile/config.h"
#include "profile/service.h"

namespace {

const std::string secret(64, 'f');

bool parseOnly = false;
bool unbounded = false;
bool emit = false;

using Clock = std::chrono::steady_clock;
// Milliseconds of each step of the last refresh: read, fingerprint, preparation, release.
double steps[4];
double since(Clock::time_point& t) {
  const auto now = Clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - t).count();
  t = now;
  return ms;
}

// One refresh after the fetch; false when a step failed.
bool refresh(const std::string& text, std::string& fingerprint) {
  if (parseOnly) {
    auto tree = profile::parse(text);
    if (!tree) std::fprintf(stderr, "parse: %s\n", std::string(tree.error().text()).c_str());
    return tree.has_value();
  }
  auto t = Clock::now();
  profile::Subscription subscription(base::SecretBuffer::copyOf(text));
  base::Error read = subscription.read();
  steps[0] = since(t);
  if (base::Error e = read) {
    std::fprintf(stderr, "read: %s\n", std::string(e.text()).c_str());
    return false;
  }
  auto digest = profile::Fingerprint(subscription.tree());
  steps[1] = since(t);
  if (!digest) return false;
  fingerprint = *digest;
  auto tree = subscription.takeTree();
  if (!tree) return false;
  auto counts = engine::subscriptionCounts(*tree);
  const std::string routes[] = {"203.0.113.7/32", "2001:db8::7/128"};
  auto prepared = engine::prepareWindowsProfile(
      std::move(*tree), routes, engine::windowsPrepareOptions(40001, secret, 40002, false));
  steps[2] = since(t);
  if (!prepared) {
    std::fprintf(stderr, "prepare: %s\n", std::string(prepared.error().text()).c_str());
    return false;
  }
  const bool ok = counts.has_value() && !prepared->empty();
  prepared->wipe();
  subscription.wipe();
  steps[3] = since(t);
  return ok;
}

// ---- Hostile shapes: valid, complete, as close to 8 MiB as the shape allows ----

constexpr std::string_view complete =
    "proxies:\n  - {name: a, type: ss, server: a.example, port: 443, cipher: aes-128-gcm, "
    "password: pw}\nproxy-groups:\n  - {name: g, type: select, proxies: [a]}\nrules:\n"
    "  - MATCH,g\n";

// What the head and tail of every shape cost of the reader's node budget, with room to spare.
constexpr std::uint64_t fixedNodes = 100;

// Appends `piece(i)` for i = 0, 1, … while the text stays within the size limit and the pieces,
// `nodes` each of the reader's budget (their own nodes and the copies their aliases make), stay
// within the node budget: the largest text of the shape that is still accepted.
std::string fill(std::string head, const std::function<std::string(std::size_t)>& piece,
                 std::string_view tail, std::uint64_t nodes = 1) {
  const std::size_t limit = profile::maxConfigurationSize - tail.size();
  const std::uint64_t budget = unbounded ? UINT64_MAX : base::yamlMaxNodes;
  std::uint64_t spent = fixedNodes;
  for (std::size_t i = 0;; ++i) {
    std::string p = piece(i);
    if (head.size() + p.size() > limit || spent + nodes > budget) break;
    head += p;
    spent += nodes;
  }
  head += tail;
  return head;
}

// Seventeen keys: one more than a map searched in order, so each such map has a key index.
constexpr std::string_view wideMap = "{a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q}";

std::string base36(std::size_t n) {
  std::string s;
  do {
    s.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n);
  return s;
}

struct Shape {
  const char* name;
  const char* what;
  std::function<std::string()> make;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"top-level-keys", "a top-level map of short keys with empty values",
       [] {
         return fill(
             std::string(complete), [](std::size_t i) { return base36(i) + ":\n"; }, "", 2);
       }},
      {"nested-keys", "a map of short keys with empty values under one key",
       [] {
         return fill(
             std::string(complete) + "x:\n", [](std::size_t i) { return " " + base36(i) + ":\n"; },
             "", 2);
       }},
      {"flow-scalars", "one flow list of one-digit scalars",
       [] {
         return fill(
             std::string(complete) + "x: [0", [](std::size_t) { return std::string(",0"); }, "]\n");
       }},
      {"empty-lists", "one flow list of empty lists",
       [] {
         return fill(
             std::string(complete) + "x: [[]", [](std::size_t) { return std::string(",[]"); },
             "]\n");
       }},
      {"empty-maps", "one flow list of empty maps",
       [] {
         return fill(
             std::string(complete) + "x: [{}", [](std::size_t) { return std::string(",{}"); },
             "]\n");
       }},
      {"aliases", "one flow list of aliases to a one-item list",
       [] {
         return fill(
             std::string(complete) + "a: &a [0]\nx: [*a",
             [](std::size_t) { return std::string(",*a"); }, "]\n", 3);
       }},
      {"wide-maps", "one flow list of maps of 17 keys with empty values",
       [] {
         return fill(
             std::string(complete) + "x: [" + std::string(wideMap),
             [](std::size_t) { return "," + std::string(wideMap); }, "]\n", 35);
       }},
      {"map-aliases", "one flow list of aliases to a map of 17 keys, between scalars",
       [] {
         // Each alias copies 35 nodes; the eight scalars beside it keep the copies within the
         // reader's alias allowance.
         return fill(
             std::string(complete) + "m: &m " + std::string(wideMap) + "\nx: [0",
             [](std::size_t) { return std::string(",*m,0,0,0,0,0,0,0,0"); }, "]\n", 44);
       }},
      {"rules", "a rule list of one-letter rules (all moved by the preparation)",
       [] {
         return fill(
             "proxies:\n  - {name: a, type: ss, server: a.example, port: 443}\n"
             "proxy-groups:\n  - {name: g, type: select, proxies: [a]}\nrules:\n",
             [](std::size_t) { return std::string(" - a\n"); }, "");
       }},
      {"proxies", "a proxy list of small flow maps",
       [] {
         return fill(
             "proxy-groups:\n  - {name: g, type: select, proxies: [a]}\nrules: [MATCH]\n"
             "proxies:\n",
             [](std::size_t i) { return "- {name: " + base36(i) + "}\n"; }, "", 3);
       }},
  };
  return all;
}

std::size_t peakMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) / 1024;  // KiB on Linux
}

int usage() {
  std::fprintf(stderr,
               "usage: refresh_bench FILE [ITERATIONS]\n"
               "       refresh_bench [--parse-only] [--unbounded] --hostile NAME [ITERATIONS]\n"
               "       refresh_bench --list\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (; argc > 1; --argc, ++argv) {
    if (std::strcmp(argv[1], "--parse-only") == 0) {
      parseOnly = true;
    } else if (std::strcmp(argv[1], "--unbounded") == 0) {
      unbounded = true;
    } else if (std::strcmp(argv[1], "--emit") == 0) {
      emit = true;
    } else {
      break;
    }
  }
  if (argc < 2) return usage();
  std::string text;
  std::string label;
  int next = 2;
  if (std::strcmp(argv[1], "--list") == 0) {
    for (const Shape& s : shapes()) std::printf("%-15s %s\n", s.name, s.what);
    return 0;
  }
  if (std::strcmp(argv[1], "--hostile") == 0) {
    if (argc < 3) return usage();
    auto found = std::find_if(shapes().begin(), shapes().end(),
                              [&](const Shape& s) { return label = s.name, label == argv[2]; });
    if (found == shapes().end()) return usage();
    text = found->make();
    next = 3;
    if (emit) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      return 0;
    }
  } else {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(in), {});
    label = argv[1];
  }
  const int iterations = argc > next ? std::max(1, std::atoi(argv[next])) : 1;

  std::vector<double> ms;
  std::string fingerprint;
  for (int i = 0; i < iterations; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!refresh(text, fingerprint)) {
      std::fprintf(stderr, "%s: the refresh failed\n", label.c_str());
      std::printf("input=%s bytes=%zu refused peak_mb=%zu\n", label.c_str(), text.size(), peakMb());
      return 1;
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "input=%s bytes=%zu iterations=%d median_ms=%.1f min_ms=%.1f max_ms=%.1f "
      "peak_mb=%zu fingerprint=%s\n",
      label.c_str(), text.size(), iterations, ms[ms.size() / 2], ms.front(), ms.back(), peakMb(),
      fingerprint.c_str());
  if (!parseOnly)
    std::printf(
        "last refresh: read %.1f ms, fingerprint %.1f ms, preparation %.1f ms, "
        "release %.1f ms\n",
        steps[0], steps[1], steps[2], steps[3]);
  return 0;
}
