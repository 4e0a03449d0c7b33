// The connections the stand-in carries, with their byte counts, as GET /connections reports
// them, and closing them on DELETE.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core-double/util.h"

namespace coredouble {

struct ConnectionMeta {
  std::string network = "tcp";
  std::string type;  // the inbound kind: "HTTP" for a proxied request, "HTTPS" for CONNECT
  std::string sourceIp;
  std::uint16_t sourcePort = 0;
  std::string destinationIp;
  std::uint16_t destinationPort = 0;
  std::string host;
  std::uint16_t inboundPort = 0;
  std::string remoteDestination;
};

struct ByteTotals {
  std::atomic<std::int64_t> upload{0};
  std::atomic<std::int64_t> download{0};
};

class Connection {
 public:
  Connection(std::string id, ConnectionMeta meta, std::vector<std::string> chains, std::string rule,
             std::string rulePayload, std::shared_ptr<ByteTotals> totals);

  const std::string& id() const noexcept { return id_; }
  void addUpload(std::int64_t n) noexcept;
  void addDownload(std::int64_t n) noexcept;
  // Asks the relay to end; it notices within its polling interval.
  void close() noexcept { closed_ = true; }
  bool closed() const noexcept { return closed_; }

 private:
  friend class ConnectionTable;
  std::string id_;
  ConnectionMeta meta_;
  std::vector<std::string> chains_;
  std::string rule_;
  std::string rulePayload_;
  WallTime start_;
  std::atomic<std::int64_t> upload_{0};
  std::atomic<std::int64_t> download_{0};
  std::atomic<bool> closed_{false};
  std::shared_ptr<ByteTotals> totals_;
};

// `count` connections with nothing behind them, as comma-separated JSON objects of the reply's
// shape: connection k (1 to count) has the id "00000000-0000-4000-8000-" followed by k in 12
// hexadecimal digits, started count - k seconds before `newest`, host "host-k.synthetic.test"
// (port 443, destination 198.18.x.y), chain DIRECT by rule Match, upload 10k and download
// 100k bytes.
std::string syntheticConnectionsJson(int count, WallTime newest);

class ConnectionTable {
 public:
  ConnectionTable();

  base::Result<std::shared_ptr<Connection>> open(ConnectionMeta meta,
                                                 std::vector<std::string> chains, std::string rule,
                                                 std::string rulePayload);
  void remove(const std::string& id);
  // Closes the connection with that id; false when there is none.
  bool close(const std::string& id);
  void closeAll();

  // {"downloadTotal","uploadTotal","connections":[...] or null,"memory"}, oldest first, after
  // `extraItems` (comma-separated connection objects, e.g. syntheticConnectionsJson).
  std::string snapshotJson(std::string_view extraItems = {}) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Connection>> open_;
  std::vector<std::string> order_;
  std::shared_ptr<ByteTotals> totals_;
};

}  // namespace coredouble
