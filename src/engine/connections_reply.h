// GET /connections read as it arrives: the live connections and the totals of a running
// core, keeping only the newest connections of a reply that runs to megabytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/history.h"
#include "net/http.h"

namespace engine {

// One live connection of GET /connections, as far as the client reads it.
struct LiveConnection {
  std::string id;
  std::string rule;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  WallTime start{};
  std::vector<std::string> chains;
  std::string network;
  std::string sourceIp;
  std::string sourcePort;
  std::string destinationIp;
  std::string destinationPort;
  std::string host;
};

struct ConnectionReply {
  std::int64_t uploadTotal = 0;
  std::int64_t downloadTotal = 0;
  // The historyLimit newest connections with a UUID id, in no order.
  std::vector<LiveConnection> connections;
};

// Of two connections, the one that started later.
bool startedLater(const LiveConnection& a, const LiveConnection& b);

// The first JSON value of a reply body as a connections reply, parsed as the body arrives, into
// one buffer of `expectedSize` bytes (the reply's Content-Length, 0 when unknown) that grows
// when the body is longer. The historyLimit newest connections with a UUID id are kept; members
// match as base::findMember matches them and a value of the wrong type fails as base::readField
// fails.
base::Result<ConnectionReply> readConnectionReply(net::Body& body, std::size_t expectedSize = 0);

}  // namespace engine
