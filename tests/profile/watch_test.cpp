#include "profile/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "profile/errors.h"
#include "profile/fake_http.h"
#include "profile/service.h"
#include "profile/test_util.h"

namespace profile {
namespace {

using namespace std::chrono_literals;
using testing::FakeClient;
using testing::FakePiece;
using testing::FakeReply;

const std::string r1(64, 'a');
const std::string r2 = std::string(32, '0') + std::string(32, '9');

std::string nodeJson(std::string_view password = blockedNodePassword) {
  return R"({"name":"⛔ 账号已停用","type":"ss","server":"127.0.0.1","port":9,"cipher":"aes-128-gcm","password":")" +
         std::string(password) + R"(","udp":false})";
}

std::string encoded(std::string_view json) {
  return base::base64UrlEncode(json);
}

std::string event(std::string_view kind, std::string_view revision, std::string extra = "") {
  return "event: " + std::string(kind) + "\ndata: " + std::string(revision) + "\n" + extra + "\n";
}

// "kind R1|R2|revision [node=Name]"
std::string render(const Event& e) {
  std::string out = e.Kind + " " + (e.Revision == r1 ? "R1" : e.Revision == r2 ? "R2" : e.Revision);
  if (e.BlockedNode) out += " node=" + e.BlockedNode->Name;
  return out;
}

// Hands out `text` in pieces of at most `chunk` bytes, then the end (or `end`).
ByteReader readerOf(const std::string& text, std::size_t chunk, base::Error end = {}) {
  auto offset = std::make_shared<std::size_t>(0);
  return
      [&text, chunk, offset, end](std::uint8_t* out, std::size_t n) -> base::Result<std::size_t> {
        std::size_t k = std::min({n, chunk, text.size() - *offset});
        if (k == 0 && end) return base::fail(end);
        std::memcpy(out, text.data() + *offset, k);
        *offset += k;
        return k;
      };
}

struct StreamCase {
  std::string name;
  std::string stream;
  std::vector<std::string> events;
  base::Error end;
};

std::vector<StreamCase> streamCases() {
  const std::string node = "profile: " + encoded(nodeJson()) + "\n";
  const std::string badNode =
      "profile: " + encoded(nodeJson("WRONG_PLACEHOLDER_PASSWORD_XX")) + "\n";
  const std::string longProfile = "profile: " + std::string(5000 - 9, 'A') + "\n";
  const std::string longComment = ": " + std::string(5000 - 3, 'x') + "\n";
  const base::Error eof = errors::endOfStream, bad = errors::invalidSignal;
  return {
      {"refresh then alive",
       event("refresh", r1) + event("alive", r1),
       {"refresh R1", "alive R1"},
       eof},
      {"first event alive", event("alive", r1) + event("refresh", r1), {}, bad},
      {"alive with another revision",
       event("refresh", r1) + event("alive", r2),
       {"refresh R1"},
       bad},
      {"refresh with a new revision at any time",
       event("refresh", r1) + event("alive", r1) + event("refresh", r2) + event("alive", r2),
       {"refresh R1", "alive R1", "refresh R2", "alive R2"},
       eof},
      {"disabled sets the chain",
       event("disabled", r2) + event("alive", r2),
       {"disabled R2", "alive R2"},
       eof},
      {"revision in capitals", event("refresh", std::string(64, 'A')), {}, bad},
      {"revision of 63 digits", event("refresh", std::string(63, 'a')), {}, bad},
      {"revision of 65 digits", event("refresh", std::string(65, 'a')), {}, bad},
      {"no revision", "event: refresh\n\n", {}, bad},
      {"unknown kind", event("refresh", r1) + event("update", r1), {"refresh R1"}, bad},
      {"kind in capitals", event("Refresh", r1), {}, bad},
      {"data only is dropped", "data: " + r1 + "\n\n" + event("refresh", r2), {"refresh R2"}, eof},
      {"dropped event leaves the chain alone",
       event("refresh", r1) + "data: " + r2 + "\n\n" + event("alive", r1),
       {"refresh R1", "alive R1"},
       eof},
      {"second data line wins",
       "event: refresh\ndata: " + r2 + "\ndata: " + r1 + "\n\n",
       {"refresh R1"},
       eof},
      {"second event line wins",
       "event: bogus\nevent: refresh\ndata: " + r1 + "\n\n",
       {"refresh R1"},
       eof},
      {"values trimmed, carriage returns",
       "event:\t refresh \r\ndata:  " + r1 + "\u00a0\r\n\r\n",
       {"refresh R1"},
       eof},
      {"comments and other fields ignored",
       ": ping\nid: 7\nretry: 100\n" + event("refresh", r1, "id: 8\n: x\n"),
       {"refresh R1"},
       eof},
      {"field names are case sensitive",
       "Event: refresh\nDATA: " + r1 + "\n\n" + event("refresh", r2),
       {"refresh R2"},
       eof},
      {"field name after white space ignored", " event: refresh\ndata: " + r1 + "\n\n", {}, eof},
      {"disabled with its node",
       event("disabled", r1, node),
       {"disabled R1 node=⛔ 账号已停用"},
       eof},
      {"disabled with two node lines", event("disabled", r1, node + node), {"disabled R1"}, eof},
      {"disabled with an invalid node", event("disabled", r1, badNode), {"disabled R1"}, eof},
      {"node on refresh ignored", event("refresh", r1, node), {"refresh R1"}, eof},
      {"node before the kind",
       node + event("disabled", r1),
       {"disabled R1 node=⛔ 账号已停用"},
       eof},
      {"node flag cleared between events",
       event("disabled", r1, node) + event("disabled", r1, node),
       {"disabled R1 node=⛔ 账号已停用", "disabled R1 node=⛔ 账号已停用"},
       eof},
      {"node flag cleared by a dropped event",
       node + "\n" + event("disabled", r1, node),
       {"disabled R1 node=⛔ 账号已停用"},
       eof},
      {"5000-byte profile line skipped", event("disabled", r1, longProfile), {"disabled R1"}, eof},
      {"valid node after a skipped long one",
       event("disabled", r1, longProfile + node),
       {"disabled R1"},
       eof},
      {"long profile line then more events",
       event("refresh", r1, longProfile) + event("alive", r1),
       {"refresh R1", "alive R1"},
       eof},
      {"5000-byte comment line",
       event("refresh", r1) + longComment + event("alive", r1),
       {"refresh R1"},
       errors::lineTooLong},
      {"5000-byte data line",
       "event: refresh\ndata: " + std::string(5000, 'a') + "\n\n",
       {},
       errors::lineTooLong},
      {"line of 4096 bytes with its line feed",
       event("refresh", r1, ":" + std::string(4094, 'x') + "\n"),
       {"refresh R1"},
       eof},
      {"line of 4097 bytes with its line feed",
       event("refresh", r1, ":" + std::string(4095, 'x') + "\n"),
       {},
       errors::lineTooLong},
      {"long profile line at the end",
       "event: disabled\nprofile: " + std::string(5000, 'A'),
       {},
       eof},
      {"last event without its empty line",
       event("refresh", r1) + "event: alive\ndata: " + r1 + "\n",
       {"refresh R1"},
       eof},
      {"last line without line feed",
       event("refresh", r1) + "event: alive\ndata: " + r1 + "\n\r",
       {"refresh R1"},
       eof},
      {"empty input", "", {}, eof},
  };
}

TEST(ReadEvents, StreamRules) {
  for (const StreamCase& c : streamCases()) {
    for (std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(1) << 20}) {
      SCOPED_TRACE(c.name + ", read " + std::to_string(chunk) + " bytes at a time");
      std::vector<std::string> got;
      base::Error end = readEvents(readerOf(c.stream, chunk), [&](const Event& e) {
        got.push_back(render(e));
        return true;
      });
      EXPECT_EQ(got, c.events);
      EXPECT_EQ(end, c.end) << end.text();
    }
  }
}

TEST(ReadEvents, HandlerStops) {
  const std::string stream = event("refresh", r1) + event("alive", r1) + event("alive", r2);
  int calls = 0;
  base::Error end =
      readEvents(readerOf(stream, 1 << 20), [&](const Event&) { return ++calls < 2; });
  EXPECT_FALSE(end) << end.text();
  EXPECT_EQ(calls, 2);
}

TEST(ReadEvents, ReadErrorPassesThrough) {
  const base::Error broken = base::newError("connection reset");
  const std::string stream = event("refresh", r1) + "event: alive\n";
  int calls = 0;
  base::Error end =
      readEvents(readerOf(stream, 5, broken), [&](const Event&) { return ++calls > 0; });
  EXPECT_EQ(end, broken);
  EXPECT_EQ(calls, 1);
}

TEST(ParseBlockedNode, Fields) {
  const std::string pw(blockedNodePassword);
  struct Case {
    std::string name;
    std::string text;  // already encoded
    bool ok;
  };
  auto enc = [](std::string json) { return encoded(json); };
  std::string valid = nodeJson();
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = valid;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Padded with white space inside the object to 1024 bytes once encoded (768 JSON bytes).
  const std::string at1024 = [&] {
    std::string json = valid;
    json.insert(1, std::string(768 - valid.size(), ' '));
    return enc(json);
  }();
  // Padding needs a length that is not a multiple of 3.
  const std::string padded = [&] {
    std::string json = valid;
    while (json.size() % 3 == 0) json += ' ';
    return enc(json) + std::string(3 - json.size() % 3, '=');
  }();
  const Case cases[] = {
      {"valid", enc(valid), true},
      {"keys in another order",
       enc(R"({"udp":false,"password":")" + pw +
           R"(","cipher":"aes-128-gcm","port":9,"server":"127.0.0.1","type":"ss","name":"⛔ 账号已停用"})"),
       true},
      {"white space after the object", enc(valid + " \n\t"), true},
      {"line breaks in the base64",
       [&] {
         std::string t = enc(valid);
         t.insert(10, "\r\n");
         return t;
       }(),
       true},
      {"1024 bytes", at1024, true},
      {"1025 bytes, the last a skipped line break", at1024 + "\n", false},
      {"udp missing", enc(replaced(R"(,"udp":false)", "")), false},
      {"udp null", enc(replaced(R"("udp":false)", R"("udp":null)")), false},
      {"udp true", enc(replaced(R"("udp":false)", R"("udp":true)")), false},
      {"udp as text", enc(replaced(R"("udp":false)", R"("udp":"false")")), false},
      {"extra key", enc(replaced(R"("udp":false)", R"("udp":false,"plugin":"x")")), false},
      {"port 9.0", enc(replaced(R"("port":9)", R"("port":9.0)")), false},
      {"port as text", enc(replaced(R"("port":9)", R"("port":"9")")), false},
      {"port 10", enc(replaced(R"("port":9)", R"("port":10)")), false},
      {"other name", enc(replaced("⛔ 账号已停用", "账号已停用")), false},
      {"other server", enc(replaced("127.0.0.1", "127.0.0.2")), false},
      {"other cipher", enc(replaced("aes-128-gcm", "aes-256-gcm")), false},
      {"other type", enc(replaced(R"("ss")", R"("vmess")")), false},
      {"other password", enc(nodeJson(std::string(29, 'X'))), false},
      {"password in lower case", enc(nodeJson(base::toLowerAscii(pw))), false},
      {"name missing", enc(replaced(R"("name":"⛔ 账号已停用",)", "")), false},
      {"text after the object", enc(valid + "x"), false},
      {"two objects", enc(valid + valid), false},
      {"a list", enc("[" + valid + "]"), false},
      {"null", enc("null"), false},
      {"padding", padded, false},
      {"standard alphabet",
       [&] {
         std::string t = enc(valid);
         std::replace(t.begin(), t.end(), '-', '+');
         std::replace(t.begin(), t.end(), '_', '/');
         return t == enc(valid) ? std::string("+") + t : t;
       }(),
       false},
      {"not base64", "!!!!", false},
      {"empty", "", false},
      {"plain JSON", valid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = parseBlockedNode(c.text);
    EXPECT_EQ(node.has_value(), c.ok);
    if (node) {
      EXPECT_EQ(node->Name, disabledNodeName);
    }
  }
}

TEST(Event, DisabledNodeName) {
  struct Case {
    std::string kind;
    bool node;
    std::string expected;
  } cases[] = {
      {"disabled", true, "node name"},
      {"disabled", false, "⛔ 账号已停用"},
      {"refresh", false, ""},
      {"alive", true, ""},
  };
  for (const Case& c : cases) {
    Event e{c.kind, r1, c.node ? std::optional(BlockedNode{"node name"}) : std::nullopt};
    EXPECT_EQ(e.DisabledNodeName(), c.expected) << c.kind;
  }
}

// The idle timer on a manual clock: each piece of the stream arrives after the time given, and
// the stream is cut once 75 seconds pass without a dispatched event.
TEST(Watch, IdleTimer) {
  struct Case {
    std::string name;
    std::vector<FakePiece> pieces;
    std::vector<std::string> events;
    bool cut;
  };
  const Case cases[] = {
      {"events within 75 seconds keep it open",
       {{event("refresh", r1), 0s}, {event("alive", r1), 74s}, {event("alive", r1), 74s}},
       {"refresh R1", "alive R1", "alive R1"},
       false},
      {"75 seconds without an event",
       {{event("refresh", r1), 0s}, {event("alive", r1), 75s}},
       {"refresh R1"},
       true},
      {"no event at all", {{": hello\n", 75s}}, {}, true},
      {"comment lines do not count",
       {{event("refresh", r1), 0s}, {": ping\n", 60s}, {event("alive", r1), 20s}},
       {"refresh R1"},
       true},
      {"an incomplete event does not count",
       {{event("refresh", r1), 0s}, {"event: alive\n", 60s}, {"data: " + r1 + "\n\n", 20s}},
       {"refresh R1"},
       true},
      {"a dropped event does not count",
       {{event("refresh", r1), 0s}, {"data: " + r1 + "\n\n", 60s}, {event("alive", r1), 20s}},
       {"refresh R1"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    FakeReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.pieces = c.pieces;
    reply.hold = true;  // after the pieces the stream stays silent
    FakeClient client(reply, &clock);
    std::vector<std::string> got;
    base::Error end = watch({}, client, clock, testing::link(), [&](const Event& e) {
      got.push_back(render(e));
      return got.size() < c.events.size() || c.cut;
    });
    EXPECT_EQ(got, c.events);
    if (c.cut) {
      EXPECT_EQ(end, errors::unreachable) << end.text();
    } else {
      EXPECT_FALSE(end) << end.text();
    }
    EXPECT_TRUE(client.bodyClosed);
    // Watch leaves no timer behind.
    EXPECT_EQ(clock.pendingTimers(), 0u);
  }
}

TEST(Watch, RequestAndReplies) {
  const base::Error transport = base::Error::wrap(net::errors::transport, "connection refused");
  struct Case {
    std::string name;
    FakeReply reply;
    base::Error expected;
  };
  auto withType = [](std::string type, int status = 200) {
    FakeReply r;
    r.status = status;
    if (!type.empty()) r.headers = {{"Content-Type", type}};
    r.pieces = {{event("refresh", r1), 0s}};
    return r;
  };
  const Case cases[] = {
      {"event stream", withType("text/event-stream"), {}},
      {"with a charset", withType("text/event-stream; charset=utf-8"), {}},
      {"quoted parameter and trailing semicolon", withType("Text/Event-Stream ; a=\"x;y\" ;"), {}},
      {"plain text", withType("text/plain"), errors::unreachable},
      {"no media type", withType(""), errors::unreachable},
      {"near miss", withType("text/event-streams"), errors::unreachable},
      {"bad parameter", withType("text/event-stream; charset"), errors::unreachable},
      {"parameter named twice", withType("text/event-stream; a=1; a=2"), errors::unreachable},
      {"401", withType("text/event-stream", 401), errors::unauthorized},
      {"403", withType("text/event-stream", 403), errors::unauthorized},
      {"404", withType("text/event-stream", 404), errors::unauthorized},
      {"410", withType("text/event-stream", 410), errors::unauthorized},
      {"204", withType("text/event-stream", 204), errors::unreachable},
      {"302", withType("text/event-stream", 302), errors::unreachable},
      {"500", withType("text/event-stream", 500), errors::unreachable},
      {"transport",
       [&] {
         FakeReply r;
         r.sendError = transport;
         return r;
       }(),
       errors::unreachable},
      {"request refused by the client",
       [] {
         FakeReply r;
         r.sendError = net::errors::invalidRequest;
         return r;
       }(),
       errors::invalidLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    FakeClient client(c.reply, &clock);
    int calls = 0;
    base::Error end = watch({}, client, clock, testing::link("/sub/tok.en?client=x&format=y"),
                            [&](const Event&) { return ++calls == 0; });
    EXPECT_EQ(end, c.expected) << end.text();
    EXPECT_EQ(calls, c.expected ? 0 : 1);
    ASSERT_EQ(client.requests.size(), 1u);
    const auto& sent = client.requests[0];
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.url, testing::link("/sub-events/tok.en"));
    EXPECT_EQ(sent.headers.get("Accept"), "text/event-stream");
    EXPECT_EQ(sent.headers.get("Cache-Control"), "no-cache");
    EXPECT_EQ(sent.headers.get("User-Agent"), "FerrowindVPN/1.0");
  }
}

TEST(Watch, EndOfStreamAndBadLink) {
  base::ManualClock clock;
  FakeReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.pieces = {{event("refresh", r1), 0s}};
  FakeClient client(reply, &clock);
  int calls = 0;
  EXPECT_EQ(watch({}, client, clock, testing::link(), [&](const Event&) { return ++calls > 0; }),
            errors::unreachable);
  EXPECT_EQ(calls, 1);

  EXPECT_EQ(
      watch({}, client, clock, "https://other.example/sub/x", [](const Event&) { return true; }),
      errors::invalidLink);
  EXPECT_EQ(client.requests.size(), 1u);
  EXPECT_EQ(Watch({}, "http://" + testing::link().substr(8), [](const Event&) { return true; }),
            errors::invalidLink);
}

TEST(Watch, CallerCancellation) {
  base::ManualClock clock;
  FakeReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.pieces = {{event("refresh", r1), 0s}};
  reply.hold = true;
  FakeClient client(reply, &clock);
  base::CancelableContext ctx = base::Context::withCancel({});
  base::Error end = watch(ctx.ctx, client, clock, testing::link(), [&](const Event&) {
    ctx.cancel();
    return true;
  });
  EXPECT_EQ(end, errors::unreachable);
}

}  // namespace
}  // namespace profile
