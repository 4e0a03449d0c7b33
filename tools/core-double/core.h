// The running core's state behind the controller: mode, TUN, the proxies and groups with their
// selections and delay histories, the rules, and the behaviour keys of the configuration in
// force. Each controller call is one method that answers with the status and JSON body the real
// core gives; the HTTP server around it only carries them. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-double/config.h"
#include "core-double/delay.h"
#include "core-double/log_hub.h"
#include "core-double/rules.h"

namespace coredouble {

struct Reply {
  int status = 200;
  std::string body;  // JSON; empty for 204
};

// How a connection is carried.
struct Route {
  std::vector<std::string> chains;  // innermost first, the rule's target last
  std::string rule;                 // the core's rule type; empty when no rule decided
  std::string rulePayload;
  bool reject = false;
  // What the connection line says after "SRC --> DST": " match DomainSuffix(test) using
  // Proxy[node]", " using GLOBAL", ...
  std::string logTail;
  // What a dial failure line says after "dial ": "Proxy (match DomainSuffix/test)" or "DIRECT".
  std::string dialName;
};

using DelayProbe = std::function<std::optional<int>(
    const std::string& url, std::chrono::milliseconds timeout, const StatusRanges& expected,
    const RemapTable& remap, const std::string& caFile)>;

class Core {
 public:
  // Delay tests that no fixed delay answers go to `probe`.
  Core(CoreConfig config, LogHub& log, DelayProbe probe = measureDelay);

  // The run's own values, which a reload does not change.
  std::uint16_t mixedPort() const noexcept { return mixedPort_; }
  std::uint16_t controllerPort() const noexcept { return controllerPort_; }
  // Whether an Authorization header value is "Bearer " and the secret (anything goes without
  // a secret).
  bool authorized(std::string_view header) const noexcept;

  RemapTable remap() const;
  // The x-double-connections of the configuration in force as JSON items
  // (syntheticConnectionsJson, made when the configuration loads); empty for none.
  std::shared_ptr<const std::string> syntheticConnections() const;

  // Completes the start: brings TUN up as the configuration asks and logs the end of the
  // configuration and the scripted lines.
  void start();

  Reply getConfigs() const;
  Reply patchConfigs(std::string_view body);
  Reply putConfigs(std::string_view body);
  Reply getProxies() const;
  Reply getProxy(const std::string& name) const;
  Reply putProxy(const std::string& name, std::string_view body);
  Reply groupDelay(const std::string& name, const std::string& url, const std::string& timeout,
                   const std::string& expected);

  // The route of a new connection; `resolve` serves address rules.
  Route route(Destination& dest, const ResolveFn& resolve) const;

  // Members' delay histories keep this many entries.
  static constexpr std::size_t historyLimit = 10;

 private:
  struct Entry {
    std::string name;
    std::string type;
    bool udp = false;
    bool group = false;
    std::vector<std::string> members;
    bool hidden = false;
    std::string icon;
    std::string testUrl;
  };
  struct DelayRecord {
    std::string time;
    int delay = 0;
  };

  void load(const CoreConfig& config);  // with mu_ held
  Error setTun(bool enable);            // with mu_ held
  void logScripted(const Behaviour& behaviour);
  const Entry* find(const std::string& name) const;
  std::string nowOf(const Entry& group) const;
  std::vector<std::string> chainOf(const std::string& target) const;
  std::string entryJson(const Entry& entry) const;

  LogHub& log_;
  DelayProbe probe_;
  const std::uint16_t mixedPort_;
  const std::uint16_t controllerPort_;
  const std::string secret_;

  mutable std::mutex mu_;
  std::string mode_;
  std::string logLevel_;
  bool ipv6_ = false;
  bool wantTun_ = false;  // as the configuration at start asks
  TunConfig tun_;         // `enable` is the state in force
  Behaviour behaviour_;
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t> index_;
  std::shared_ptr<const std::vector<Rule>> rules_;
  std::map<std::string, std::string> selected_;
  std::map<std::string, std::deque<DelayRecord>> history_;
  std::shared_ptr<const std::string> synthetic_;
};

}  // namespace coredouble
