// What the core's log stream tells between two snapshots: connections opened and closed, DNS
// queries and notable core events, kept in bounded histories per engine; and the sanitisers
// every text taken from the core passes before the window shows it.
//
// The raw text of a log line is never stored: a row holds sanitised parts or a fixed text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// Wall-clock time: rows are shown with their time of day.
using WallTime = std::chrono::system_clock::time_point;

// Every history list and every list of a snapshot holds at most this many entries.
inline constexpr std::size_t historyLimit = 120;

// One connection, live (from GET /connections) or taken from the log.
struct ConnectionRow {
  std::string id;           // the core's connection id; empty for rows from the log
  std::string source;       // sanitised host:port of the local side, or empty
  std::string destination;  // sanitised endpoint of the remote side
  std::string network;      // sanitised label; "TCP" or "UDP" for log rows
  std::string rule;         // sanitised rule label, or "连接失败"
  std::string chain;        // sanitised labels joined by " → "
  std::int64_t upload = 0;
  std::int64_t download = 0;
  WallTime start{};  // log rows: when the line arrived

  bool operator==(const ConnectionRow&) const = default;
};

struct DnsRow {
  std::string name;       // sanitised host
  std::string queryType;  // a recognised record type, or empty
  // "解析失败", "已发起", an address in canonical text, "缓存命中" or "已有响应".
  std::string result;
  WallTime at{};

  bool operator==(const DnsRow&) const = default;
};

struct EngineLog {
  std::string type;     // the core's level word
  std::string message;  // a fixed text or a summary of sanitised parts
  WallTime at{};

  bool operator==(const EngineLog&) const = default;
};

// The histories of one engine. Receivers of a log line lock `mu`; so do the counts and the
// snapshot's copy.
class EngineHistory {
 public:
  // One line of the log stream: its level word, its payload and when it arrived. Takes `mu`.
  void addLog(std::string_view level, std::string_view payload, WallTime at);
  // A DNS line (the text after "[DNS] "): whether a row was added or updated. `mu` must be held.
  bool addDNS(std::string_view text, WallTime at);

  std::mutex mu;
  // Oldest first, each at most historyLimit long; guarded by mu.
  std::deque<ConnectionRow> recent;
  std::deque<DnsRow> dns;
  std::deque<EngineLog> logs;
  // Entries under `proxies` and `rules` of the loaded subscription; guarded by mu.
  std::int64_t nodes = 0;
  std::int64_t rules = 0;
};

// A connection row from the text of a "[TCP] " or "[UDP] " line after those six bytes; none
// when the line makes none.
std::optional<ConnectionRow> engineRequest(std::string_view network, std::string_view text,
                                           WallTime at);

// A host name in lower case, or an IP address without zone in canonical text; empty when
// refused.
std::string checkedHost(std::string_view text);
// host:port ("[host]:port" for IPv6), the host alone for a missing or zero port; empty when
// the host is refused.
std::string checkedEndpoint(std::string_view host, std::string_view port);
// An endpoint as the core writes it in a log line ("host:port(extra)"); empty when refused.
std::string logEndpoint(std::string_view text);
// The trimmed label, or empty when it is too long or holds a character a label may not hold.
std::string checkedLabel(std::string_view text);

// Whether `text` as a whole is a host name: 1 to 253 of A-Z a-z 0-9 _ . -, beginning and
// ending with neither "." nor "-". The form of "(?i)^[a-z0-9_](?:[a-z0-9_.-]{0,251}[a-z0-9_])?$"
// without a regular expression engine.
bool matchesHostPattern(std::string_view text) noexcept;

}  // namespace engine
