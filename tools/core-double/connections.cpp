/*
 * Keeps the list of live connections and turns it into the JSON reply that lists them. A
 * connection enters the table through open, counts its bytes through the shared pointer the caller
 * gets back, and stays listed until remove. Closing only raises a flag on the connection, so
 * whoever carries it must poll closed and then call remove. One mutex guards the table's map and
 * order list, while byte counts and the flag are atomics touched without it. Synthetic entries
 * never enter the table; their text is passed to snapshotJson.
 */
#include "core-double/connections.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/json.h"

namespace coredouble {
namespace {

// Builds one list entry for both real and synthetic connections, so the two have the same shape.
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

// A count of zero or less gives an empty string, which snapshotJson takes as no extra items.
std::string syntheticConnectionsJson(int count, WallTime newest) {
  std::string out;
  for (int k = 1; k <= count; ++k) {
    // The text needs 37 bytes: 24 for the fixed prefix, 12 hexadecimal digits and the terminator.
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", static_cast<unsigned>(k));
    ConnectionMeta meta;
    meta.type = "HTTPS";
    meta.sourceIp = "127.0.0.1";
    // Stays within 20000 to 59999, so the cast loses nothing; ports repeat after 40000 entries.
    meta.sourcePort = static_cast<std::uint16_t>(20000 + k % 40000);
    // The low 16 bits of k fill the last two octets: k = 300 gives 198.18.1.44.
    meta.destinationIp =
        "198.18." + std::to_string((k >> 8) & 0xFF) + "." + std::to_string(k & 0xFF);
    meta.destinationPort = 443;
    meta.host = "host-" + std::to_string(k) + ".synthetic.test";
    meta.remoteDestination = meta.destinationIp;
    const WallTime start = newest - std::chrono::seconds(count - k);
    auto text = base::writeJson(connectionObject(id, meta, {"DIRECT"}, "Match", "", start,
                                                 std::int64_t{10} * k, std::int64_t{100} * k));
    // An entry that fails to encode is left out before its comma is added, so the list stays well
    // formed.
    if (!text) continue;
    if (!out.empty()) out += ',';
    out += *text;
  }
  return out;
}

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

// Counts the bytes twice, here and in the totals shared with the table, which therefore keep them
// after remove. The two additions are separate, so a concurrent snapshot may see one without the
// other.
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
  // The id is made before anything is stored, so a failure leaves the table unchanged.
  auto id = newUuid();
  if (!id) return base::fail(id.error());
  auto connection = std::make_shared<Connection>(*id, std::move(meta), std::move(chains),
                                                 std::move(rule), std::move(rulePayload), totals_);
  std::lock_guard lock(mu_);
  // Both containers change under one lock, because snapshotJson looks up each id of order_ in
  // open_ with at, which throws if it is missing.
  open_[*id] = connection;
  order_.push_back(*id);
  return connection;
}

void ConnectionTable::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  open_.erase(id);
  std::erase(order_, id);
}

// The entry stays in the table, so a second call before remove also returns true.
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

std::string ConnectionTable::snapshotJson(std::string_view extraItems) const {
  // Written piece by piece so that a long list of extra items is copied once, not re-encoded.
  std::string reply = "{\"downloadTotal\":" + std::to_string(totals_->download.load()) +
                      ",\"uploadTotal\":" + std::to_string(totals_->upload.load()) +
                      ",\"connections\":";
  // Index of the opening bracket; a reply longer than listStart + 1 already holds an item.
  const std::size_t listStart = reply.size();
  reply.reserve(listStart + extraItems.size() + 64);
  reply += '[';
  reply += extraItems;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : order_) {
      const Connection& c = *open_.at(id);
      auto text =
          base::writeJson(connectionObject(c.id_, c.meta_, c.chains_, c.rule_, c.rulePayload_,
                                           c.start_, c.upload_.load(), c.download_.load()));
      if (!text) continue;
      // True after extra items too, so the first real connection is then separated from them.
      if (reply.size() > listStart + 1) reply += ',';
      reply += *text;
    }
  }
  // Nothing was added, so the lone bracket becomes null instead of being closed.
  if (reply.size() == listStart + 1)
    reply.replace(listStart, 1, "null");
  else
    reply += ']';
  reply += ",\"memory\":0}";
  return reply;
}

}  // namespace coredouble
