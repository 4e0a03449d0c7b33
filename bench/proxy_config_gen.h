// A deterministic proxy-style configuration of the size subscriptions reach (about 8 MiB with
// the default shape): flow-map proxies with Chinese and emoji names, large proxy groups, many
// rules and the usual top-level settings. Benchmarks of everything that reads a subscription use
// it, so they all measure the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace base::bench {

// Builds one YAML text in memory from four counts. Settings, proxies, groups and rules are
// appended in that order to a single string, with names derived from an index and the varied
// values drawn from one generator with a fixed seed. Group members and rule targets refer to
// proxies and groups by text alone, so the name helpers must give the same text for the same index
// throughout. The sections share the generator's state, so adding or removing a draw changes the
// values drawn after it.
struct ProxyConfigShape {
  int proxies = 20000;
  int groups = 100;
  int groupMembers = 2000;
  int rules = 40000;
};

namespace detail {

// splitmix64: small, fast and the same on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // The state moves by a fixed step and only the copy z is mixed, so the result never feeds back
  // into the state; the unsigned arithmetic wraps by design.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // n must not be zero, as it is the divisor; callers with a count from the shape check it first.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

struct Region {
  std::string_view flag;
  std::string_view name;
  std::string_view code;
};

inline constexpr std::array<Region, 8> regions{{
    {"🇭🇰", "香港", "hk"},
    {"🇯🇵", "日本", "jp"},
    {"🇸🇬", "新加坡", "sg"},
    {"🇺🇸", "美国", "us"},
    {"", "台湾", "tw"},
    {"", "韩国", "kr"},
    {"", "英国", "uk"},
    {"", "德国", "de"},
}};

// Remainder and quotient together keep names distinct: i = 10 gives region 10 % 8 = 2 and number
// 10 / 8 = 1, so 🇸🇬新加坡0001.
inline std::string proxyName(int i) {
  const Region& r = regions[static_cast<std::size_t>(i) % regions.size()];
  // Numbered within the region, as subscriptions do.
  char number[16];
  std::snprintf(number, sizeof number, "%04d", i / static_cast<int>(regions.size()));
  std::string name;
  name.append(r.flag);
  name.append(r.name).append(number);
  return name;
}

inline std::string groupName(int g) {
  static constexpr std::array<std::string_view, 4> kinds{"🚀 节点选择", "♻️ 自动选择",
                                                         "🎯 全球直连", "🐟 漏网之鱼"};
  char number[16];
  std::snprintf(number, sizeof number, " %03d", g);
  return std::string(kinds[static_cast<std::size_t>(g) % kinds.size()]) + number;
}

// The alphabet has no quote or backslash, so the password can stand in a double-quoted YAML scalar
// without escaping.
inline void appendPassword(std::string& out, Random& random) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 16; ++i) out.push_back(alphabet[random.below(alphabet.size())]);
}

}  // namespace detail

inline std::string makeProxyConfig(const ProxyConfigShape& shape = {}) {
  using detail::regions;
  detail::Random random(0x5eed'f00d'cafe'0001ull);
  std::string out;
  // Only a capacity estimate, which the text may exceed. The default shape reserves 2,800,000 +
  // 4,800,000 + 1,600,000 + 4,096 = 9,204,096 bytes; the casts make the products size_t rather
  // than int.
  out.reserve(static_cast<std::size_t>(shape.proxies) * 140 +
              static_cast<std::size_t>(shape.groups) * shape.groupMembers * 24 +
              static_cast<std::size_t>(shape.rules) * 40 + 4096);

  // The quotes around * matter: bare, it would start a YAML alias.
  out +=
      "mixed-port: 7890\n"
      "allow-lan: true\n"
      "bind-address: '*'\n"
      "mode: rule\n"
      "log-level: info\n"
      "ipv6: false\n"
      "external-controller: 0.0.0.0:9090\n"
      "secret: ''\n"
      "unified-delay: true\n"
      "tcp-concurrent: true\n"
      "x-tidefold-issued: 2024-05-01T08:00:00Z\n"
      "profile:\n"
      "  store-selected: true\n"
      "  store-fake-ip: true\n"
      "dns:\n"
      "  enable: true\n"
      "  listen: 0.0.0.0:53\n"
      "  ipv6: false\n"
      "  enhanced-mode: fake-ip\n"
      "  fake-ip-range: 198.18.0.1/16\n"
      "  default-nameserver: [223.5.5.5, 119.29.29.29]\n"
      "  nameserver:\n"
      "    - https://doh.pub/dns-query\n"
      "    - https://dns.alidns.com/dns-query\n"
      "  fallback:\n"
      "    - tls://8.8.4.4:853\n"
      "    - 'https://1.1.1.1/dns-query'\n"
      "  fallback-filter: {geoip: true, geoip-code: CN, ipcidr: [240.0.0.0/4]}\n"
      "tun:\n"
      "  enable: true\n"
      "  stack: system\n"
      "  dns-hijack: [any:53]\n"
      "  route-exclude-address: [192.168.0.0/16, 'fc00::/7']\n";

  static constexpr std::array<std::string_view, 4> ciphers{
      "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-128-gcm"};
  char buf[64];
  out += "proxies:\n";
  for (int i = 0; i < shape.proxies; ++i) {
    const auto& region = regions[static_cast<std::size_t>(i) % regions.size()];
    out += "  - {name: ";
    out += detail::proxyName(i);
    out += ", type: ss, server: ";
    out += region.code;
    std::snprintf(buf, sizeof buf, "%05d.vpn.io, port: %d, cipher: ", i,
                  10000 + static_cast<int>(random.below(50000)));
    out += buf;
    out += ciphers[random.below(ciphers.size())];
    out += ", password: \"";
    detail::appendPassword(out, random);
    out += "\", udp: true}\n";
  }

  out += "proxy-groups:\n";
  for (int g = 0; g < shape.groups; ++g) {
    out += "- name: ";
    out += detail::groupName(g);
    out += g % 2 == 0 ? "\n  type: select\n" : "\n  type: url-test\n";
    if (g % 2 != 0) out += "  url: http://www.gstatic.com/generate_204\n  interval: 300\n";
    out += "  proxies:\n";
    // The check keeps below() from dividing by zero when there are no proxies.
    const int first = shape.proxies > 0 ? static_cast<int>(random.below(shape.proxies)) : 0;
    // Members are a consecutive run that wraps: with 20000 proxies and first = 19999, the second
    // member is proxy 0. Names repeat within a group only if groupMembers exceeds proxies.
    for (int m = 0; m < shape.groupMembers && shape.proxies > 0; ++m) {
      out += "  - ";
      out += detail::proxyName((first + m) % shape.proxies);
      out += '\n';
    }
  }

  static constexpr std::array<std::string_view, 4> ruleKinds{"DOMAIN-SUFFIX", "DOMAIN-KEYWORD",
                                                             "DOMAIN", "IP-CIDR"};
  out += "rules:\n";
  // Stops one short to leave room for the closing MATCH: 40000 rules are 39999 here plus that one.
  for (int r = 0; r + 1 < shape.rules; ++r) {
    const std::size_t kind = random.below(ruleKinds.size());
    out += "  - ";
    out += ruleKinds[kind];
    // Most rules name a built-in target, some a group.
    const std::size_t target = random.below(8);
    if (kind == 3) {
      std::snprintf(buf, sizeof buf, ",%d.%d.%d.0/24,", static_cast<int>(random.below(224)),
                    static_cast<int>(random.below(256)), static_cast<int>(random.below(256)));
    } else {
      std::snprintf(buf, sizeof buf, ",d%05d.cn,", r);
    }
    out += buf;
    // Of eight targets, 0 to 3 give DIRECT, 4 and 5 REJECT, and 6 and 7 a group. Without groups, 6
    // and 7 become REJECT, which also avoids below(0).
    if (target < 6 || shape.groups == 0) {
      out += target < 4 ? "DIRECT" : "REJECT";
    } else {
      out += detail::groupName(static_cast<int>(random.below(shape.groups)));
    }
    // The option follows the target, so it can only be added once the target is written.
    if (kind == 3) out += ",no-resolve";
    out += '\n';
  }
  // MATCH accepts everything, so it must come last. Its target is spelled out and must equal
  // groupName(3), which exists once the shape has four groups.
  if (shape.rules > 0) out += "  - MATCH,🐟 漏网之鱼 003\n";
  return out;
}

}  // namespace base::bench
