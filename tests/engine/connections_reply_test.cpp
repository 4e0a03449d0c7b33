// GET /connections read as its body arrives: the same connections, totals and errors however the
// body is cut into reads and whatever size the reply announced, with strings unescaped in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/checks.h"
#include "engine/connections_reply.h"
#include "support/memory_body.h"

namespace enginetest {
namespace {

using engine::ConnectionReply;
using engine::LiveConnection;

using CutBody = testsupport::MemoryBody;

// What a reading gives, as one comparable text: every kept connection with all its fields in
// start order, the totals, or the error's text.
std::string outcome(const base::Result<ConnectionReply>& read) {
  if (!read) return "error: " + read.error().text();
  std::vector<LiveConnection> kept = read->connections;
  std::stable_sort(kept.begin(), kept.end(), engine::startedLater);
  std::string out = "totals " + std::to_string(read->uploadTotal) + " " +
                    std::to_string(read->downloadTotal) + "\n";
  for (const LiveConnection& c : kept) {
    out += c.id + "|" + c.rule + "|" + std::to_string(c.upload) + "|" + std::to_string(c.download) +
           "|" + std::to_string(c.start.time_since_epoch().count()) + "|" + c.network + "|" +
           c.sourceIp + "|" + c.sourcePort + "|" + c.destinationIp + "|" + c.destinationPort + "|" +
           c.host + "|";
    for (const std::string& chain : c.chains) out += "[" + chain + "]";
    out += "\n";
  }
  return out;
}

std::string read(std::string_view text, std::vector<std::size_t> sizes, std::size_t expected,
                 std::size_t firstCut = 0) {
  CutBody body(text, std::move(sizes), firstCut);
  return outcome(engine::readConnectionReply(body, expected));
}

std::string uuid(int k) {
  char id[40];
  std::snprintf(id, sizeof id, "0a1b2c3d-0000-4000-8000-%012x", static_cast<unsigned>(k));
  return id;
}

std::string connection(int k, std::string_view host, std::string_view chain) {
  return R"({"id":")" + uuid(k) + R"(","metadata":{"network":"tcp","sourceIP":"127.0.0.1",)" +
         R"("sourcePort":"5)" + std::to_string(k) + R"(","destinationIP":"198.18.0.)" +
         std::to_string(k % 250) + R"(","destinationPort":"443","host":")" + std::string(host) +
         R"("},"upload":)" + std::to_string(10 * k) + R"(,"download":)" + std::to_string(100 * k) +
         R"(,"start":"2026-12-31T12:)" + (k % 60 < 10 ? "0" : "") + std::to_string(k % 60) +
         R"(:00.5Z","chains":[")" + std::string(chain) + R"(","DIRECT"],"rule":"Match"})";
}

// Replies whose strings carry escapes, also where the client keeps them, and errors that stop
// the reading at a place the offset names.
std::vector<std::pair<const char*, std::string>> replies() {
  std::string many = R"({"uploadTotal":12,"downloadTotal":34,"connections":[)";
  for (int k = 1; k <= 130; ++k) {
    if (k > 1) many += ",";
    many += connection(k, k % 3 ? "host-" + std::to_string(k) + ".test" : R"(h\u002Ex\\y.test)",
                       k % 2 ? R"(n\"ode\u00e9\ud83d\ude00)" : "node");
  }
  many += R"(],"extra":{"deep":[1,"\n\t\/",{"id":"x"}]}})";
  return {
      {"escapes where they are kept and where they are skipped", many},
      {"white space between the tokens", " {\n \"connections\" : [ " +
                                             connection(1, "a.test", "x\\\\y") +
                                             " ] ,\t\"uploadTotal\":5 }"},
      {"text after the reply", R"({"connections":[)" + connection(2, "b.test", "c") + "]} rest"},
      {"cut off in an escape", R"({"connections":[{"id":"a\u00)"},
      {"cut off in a string", R"({"connections":[{"id":"0a1b2c3d)"},
      {"a bad escape", R"({"connections":[{"id":"\x"}]})"},
      {"a wrong type", R"({"connections":[{"id":")" + uuid(1) + R"(","upload":"1"}]})"},
  };
}

TEST(ConnectionsReply, EscapesAreReadAsTheirCharacters) {
  const std::string text =
      R"({"connections":[)" + connection(7, R"(a\u002Eb\\c)", R"(q\"r\u00e9\ud83d\ude00s)") + "]}";
  CutBody body(text, {3});
  auto reply = engine::readConnectionReply(body, 0);
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->connections.size(), 1u);
  const LiveConnection& c = reply->connections[0];
  EXPECT_EQ(c.id, uuid(7));
  EXPECT_EQ(c.host, "a.b\\c");
  ASSERT_EQ(c.chains.size(), 2u);
  EXPECT_EQ(c.chains[0], "q\"r\u00e9\U0001F600s");
  EXPECT_EQ(c.chains[1], "DIRECT");
  EXPECT_EQ(c.upload, 70);
  EXPECT_EQ(c.download, 700);
}

TEST(ConnectionsReply, TheSameWhereverTheBodyIsCutAndWhateverSizeItAnnounced) {
  for (const auto& [name, text] : replies()) {
    SCOPED_TRACE(name);
    const std::string whole = read(text, {text.size()}, text.size());
    if (std::string_view(name).starts_with("cut off") || std::string_view(name) == "a bad escape")
      EXPECT_TRUE(whole.starts_with("error: json: ")) << whole;
    else if (std::string_view(name) == "a wrong type")
      EXPECT_TRUE(whole.starts_with("error: ")) << whole;
    else
      EXPECT_FALSE(whole.starts_with("error")) << whole;
    if (std::string_view(name).starts_with("escapes")) {
      EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 1 + engine::historyLimit);
      EXPECT_NE(whole.find("|h.x\\y.test|[n\"ode\u00e9\U0001F600][DIRECT]"), std::string::npos);
    }
    // Announced sizes: unknown, far too small (the buffer grows many times), exact, too large.
    for (std::size_t expected : {std::size_t(0), std::size_t(1), text.size(), text.size() + 999}) {
      EXPECT_EQ(read(text, {1}, expected), whole) << "byte by byte, announced " << expected;
      EXPECT_EQ(read(text, {7, 1, 13}, expected), whole) << "odd reads, announced " << expected;
    }
    // The body in two reads, cut at every byte (every 97th of the long reply).
    const std::size_t step = text.size() > 4096 ? 97 : 1;
    for (std::size_t cut = 1; cut < text.size(); cut += step)
      ASSERT_EQ(read(text, {text.size()}, 1, cut), whole) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace enginetest
