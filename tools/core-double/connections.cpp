#include "core-double/connections.h"

#include <algorithm>

#include "base/json.h"

namespace coredouble {
namespace {

base::Json connectionObject(const std::string& id, const ConnectionMeta& m,
                            const std::vector<std::string>& chains, const std::string& rule,
                            const std::string& rulePayload, WallTime start, std::int64_t upload,
                            std::int64_t download) {
  // Ports are strings and empty lists are null, as the core's Go encoder writes them.
  base::Json metadata = {
      {"network", m.network},
      {"type", m.type},
      {"sourceIP", m.sourceIp},
      {"destinationIP", m.destinationIp},
      {"sourceGeoIP", nullptr},
      {"destinationGeoIP", nullptr},
      {"sourceIPASN", ""},
      {"destinationIPASN", ""},
      {"sourcePort", std::to_string(m.sourcePort)},
      {"destinationPort", std::to_string(m.destinationPort)},
      {"inboundIP", "127.0.0.1"},
      {"inboundPort", std::to_string(m.inboundPort)},
      {"inboundName", "DEFAULT-MIXED"},
      {"inboundUser", ""},
      {"host", m.host},
      {"dnsMode", "normal"},
      {"uid", 0},
      {"process", ""},
      {"processPath", ""},
      {"specialProxy", ""},
      {"specialRules", ""},
      {"remoteDestination", m.remoteDestination},
      {"dscp", 0},
      {"sniffHost", ""},
  };
  return {{"id", id},
          {"metadata", std::move(metadata)},
          {"upload", upload},
          {"download", download},
          {"start", rfc3339(start)},
          {"chains", chains},
          {"providerChains", base::Json::array()},
          {"rule", rule},
          {"rulePayload", rulePayload}};
}

}  // namespace

Connection::Connection(std::string id, ConnectionMeta meta, std::vector<std::string> chains,
                       std::string rule, std::string rulePayload,
                       std::shared_ptr<ByteTotals> totals)
    : id_(std::move(id)),
      meta_(std::move(meta)),
      chains_(std::move(chains)),
      rule_(std::move(rule)),
      rulePayload_(std::move(rulePayload)),
      start_(wallNow()),
      totals_(std::move(totals)) {}

void Connection::addUpload(std::int64_t n) noexcept {
  upload_ += n;
  totals_->upload += n;
}

void Connection::addDownload(std::int64_t n) noexcept {
  download_ += n;
  totals_->download += n;
}

ConnectionTable::ConnectionTable() : totals_(std::make_shared<ByteTotals>()) {}

base::Result<std::shared_ptr<Connection>> ConnectionTable::open(ConnectionMeta meta,
                                                                std::vector<std::string> chains,
                                                                std::string rule,
                                                                std::string rulePayload) {
  auto id = newUuid();
  if (!id) return base::fail(id.error());
  auto connection = std::make_shared<Connection>(*id, std::move(meta), std::move(chains),
                                                 std::move(rule), std::move(rulePayload), totals_);
  std::lock_guard lock(mu_);
  open_[*id] = connection;
  order_.push_back(*id);
  return connection;
}

void ConnectionTable::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  open_.erase(id);
  std::erase(order_, id);
}

bool ConnectionTable::close(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = open_.find(id);
  if (it == open_.end()) return false;
  it->second->close();
  return true;
}

void ConnectionTable::closeAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, connection] : open_) connection->close();
}

std::string ConnectionTable::snapshotJson() const {
  base::Json connections = nullptr;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : order_) {
      const Connection& c = *open_.at(id);
      if (connections.is_null()) connections = base::Json::array();
      connections.push_back(connectionObject(c.id_, c.meta_, c.chains_, c.rule_, c.rulePayload_,
                                             c.start_, c.upload_.load(), c.download_.load()));
    }
  }
  base::Json reply = {{"downloadTotal", totals_->download.load()},
                      {"uploadTotal", totals_->upload.load()},
                      {"connections", std::move(connections)},
                      {"memory", 0}};
  auto text = base::writeJson(reply);
  return text ? *text : "{}";
}

}  // namespace coredouble
