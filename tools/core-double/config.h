// The configuration the stand-in core runs with: the keys of the proxy core that the client
// writes, the entries of `proxies`, `proxy-groups` and `rules`, and the `x-double-` keys that
// script the stand-in's behaviour in tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/yaml.h"

namespace coredouble {

using base::Error;
using base::Result;

namespace errors {
// The configuration cannot run; the error's text says why, as the real core would.
inline const Error invalidConfig = Error::make("invalid configuration");
}  // namespace errors

// The outbounds every configuration has, in the order the core lists them.
inline constexpr std::string_view builtinOutbounds[] = {"DIRECT", "REJECT", "REJECT-DROP",
                                                        "COMPATIBLE", "PASS"};

struct ProxyNode {
  std::string name;
  std::string type;  // the core's kind: "Shadowsocks", "Trojan", ...
  bool udp = false;
};

struct ProxyGroup {
  std::string name;
  std::string type;  // "Selector", "URLTest", "Fallback", "LoadBalance" or "Relay"
  std::vector<std::string> members;
  bool hidden = false;
  std::string icon;
  std::string testUrl;
};

// One rule: a condition and its target. Logic rules (AND, OR, NOT) hold their conditions in
// `conditions`; their `payload` is the parenthesised text as written.
struct Rule {
  std::string kind;  // upper case as written: "DOMAIN-SUFFIX", "MATCH", "AND", ...
  std::string payload;
  std::string target;  // empty inside a logic rule
  bool noResolve = false;
  std::vector<Rule> conditions;
};

// A rule line "KIND,PAYLOAD,TARGET[,no-resolve]", "MATCH,TARGET" or
// "AND,((KIND,PAYLOAD),...),TARGET".
Result<Rule> parseRule(std::string_view line);

// "host:port" (host in lower case) to the loopback port that stands in for it.
using RemapTable = std::map<std::string, std::uint16_t>;

// The most connections x-double-connections may add.
inline constexpr int maxSyntheticConnections = 100000;

struct ScriptedLog {
  std::string level;  // "debug", "info", "warning" or "error"
  std::string payload;
};

// The `x-double-` keys.
struct Behaviour {
  int startupDelayMs = 0;
  std::optional<int> exitDuringStartup;
  bool refuseTun = false;
  // Member name to a fixed delay in milliseconds; nullopt stands for "fail".
  std::map<std::string, std::optional<int>> delays;
  RemapTable remap;
  std::vector<ScriptedLog> log;
  std::string caFile;  // trusted by real delay measurements of https URLs
  // Live connections that GET /connections lists beside the carried ones (no traffic behind
  // them), for tests and benchmarks of large replies.
  int connections = 0;
};

struct TunConfig {
  bool enable = false;
  std::string device;
  std::string stack = "gVisor";
  bool autoRoute = false;
  bool autoDetectInterface = false;
  bool strictRoute = false;
  bool autoRedirect = false;
  int mtu = 9000;
  std::vector<std::string> dnsHijack;
  std::vector<std::string> routeExcludeAddress;
};

struct CoreConfig {
  std::string mode = "rule";
  std::string logLevel = "info";
  std::uint16_t mixedPort = 0;       // 0: no mixed port
  std::uint16_t controllerPort = 0;  // 0: no controller
  std::string secret;
  bool ipv6 = false;
  TunConfig tun;
  std::vector<ProxyNode> proxies;
  std::vector<ProxyGroup> groups;
  std::vector<Rule> rules;
  Behaviour behaviour;
};

// Reads and checks a whole configuration. Fails with errors::invalidConfig (wrapped, with the
// reason) for YAML that is not a map, unknown proxy or group kinds, duplicate names, group
// members or rule targets that do not exist, loops between groups, a controller that is not on
// loopback, and `x-double-` keys of the wrong shape.
Result<CoreConfig> parseConfig(std::string_view yaml);

// The modes the core knows, case-insensitively; nullopt for anything else.
std::optional<std::string> normalMode(std::string_view mode);

}  // namespace coredouble
