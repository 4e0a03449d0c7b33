// Reads arbitrary bytes as a GET /connections reply and checks that the outcome (the kept
// connections with every field, in their order, the totals, or the error's text) is the same
// however the body is cut into reads and whatever size the reply announced, and that only the
// newest connections with a UUID id are kept.
//
// Input: the first byte picks the size of the reads (1 to 64 bytes), the second the announced
// size (unknown, one byte, half the body, the body's size); the rest is the body.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/checks.h"
#include "engine/connections_reply.h"
#include "support/memory_body.h"

namespace {

std::string outcome(const base::Result<engine::ConnectionReply>& read) {
  if (!read) return "error: " + read.error().text();
  if (read->connections.size() > engine::historyLimit) {
    std::fprintf(stderr, "connections_reply_fuzz: %zu connections kept\n",
                 read->connections.size());
    std::abort();
  }
  std::string out = std::to_string(read->uploadTotal) + " " + std::to_string(read->downloadTotal);
  for (const engine::LiveConnection& c : read->connections) {
    if (!engine::isConnectionId(c.id)) {
      std::fprintf(stderr, "connections_reply_fuzz: a connection kept without a UUID id\n");
      std::abort();
    }
    out += "\n" + c.id + "|" + c.rule + "|" + std::to_string(c.upload) + "|" +
           std::to_string(c.download) + "|" + std::to_string(c.start.time_since_epoch().count()) +
           "|" + c.network + "|" + c.sourceIp + "|" + c.sourcePort + "|" + c.destinationIp + "|" +
           c.destinationPort + "|" + c.host + "|";
    for (const std::string& chain : c.chains) out += "[" + chain + "]";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t announced[] = {0, 1, text.size() / 2, text.size()};
  const std::size_t expected = announced[data[1] % 4];

  testsupport::MemoryBody whole(text, {text.size() + 1});
  const std::string reference = outcome(engine::readConnectionReply(whole, text.size()));
  testsupport::MemoryBody cut(text, {step});
  const std::string other = outcome(engine::readConnectionReply(cut, expected));
  if (other != reference) {
    std::fprintf(stderr,
                 "connections_reply_fuzz: reads of %zu bytes, %zu announced, give\n%s\n"
                 "instead of\n%s\n",
                 step, expected, other.c_str(), reference.c_str());
    std::abort();
  }
  return 0;
}
