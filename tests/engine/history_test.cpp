// The core's log lines turned into connection, DNS and log rows, and the sanitisers of host
// names, endpoints and labels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/history.h"

namespace enginetest {
namespace {

using namespace std::chrono_literals;
using engine::ConnectionRow;
using engine::DnsRow;
using engine::EngineHistory;
using engine::EngineLog;
using engine::WallTime;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const WallTime t0 = WallTime{} + std::chrono::hours(24 * 365 * 55);

std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

// --- host pattern --------------------------------------------------------------------------

const std::regex& hostRegex() {
  static const std::regex re("^[a-z0-9_](?:[a-z0-9_.-]{0,251}[a-z0-9_])?$",
                             std::regex::ECMAScript | std::regex::icase);
  return re;
}

bool regexMatches(const std::string& s) {
  return std::regex_search(s, hostRegex());
}

TEST(HostPattern, AgreesWithTheRegularExpressionOnATable) {
  const std::vector<std::string> cases = {
      "",
      "a",
      "Z",
      "_",
      "0",
      ".",
      "-",
      "a.",
      ".a",
      "-a",
      "a-",
      "a-b",
      "a..b",
      "A_B.c-D",
      "example.com",
      "EXAMPLE.COM",
      "exa mple",
      "exa%mple",
      "exa/mple",
      "ex\xC3\xA4mple",
      "\xE2\x84\xAA",  // KELVIN SIGN
      "a\nb",
      "a\n",
      "\na",
      std::string("a\0b", 3),
      repeat('a', 252),
      repeat('a', 253),
      repeat('a', 254),
      "a" + repeat('.', 251) + "a",
      "a" + repeat('.', 252) + "a",
      "a" + repeat('-', 251) + "_",
      "1.2.3.4",
      "::1",
  };
  for (const std::string& s : cases)
    EXPECT_EQ(engine::matchesHostPattern(s), regexMatches(s)) << '"' << s << '"';
}

TEST(HostPattern, AgreesWithTheRegularExpressionOnGeneratedTexts) {
  const std::string alphabet = "aZk09_.-% /\n\xC3\xA4";
  std::mt19937 random(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> shortLength(0, 8);
  std::uniform_int_distribution<int> longLength(248, 258);
  int matched = 0;
  for (int i = 0; i < 4000; ++i) {
    std::size_t length =
        static_cast<std::size_t>(i % 10 == 0 ? longLength(random) : shortLength(random));
    std::string s;
    for (std::size_t j = 0; j < length; ++j) s += alphabet[pick(random)];
    // Long texts mostly of name characters, so that the length bound decides.
    if (length > 200 && i % 20 == 0)
      for (char& c : s)
        if (c == ' ' || c == '%' || c == '/' || c == '\n' || static_cast<unsigned char>(c) >= 0x80)
          c = 'x';
    bool expected = regexMatches(s);
    matched += expected;
    ASSERT_EQ(engine::matchesHostPattern(s), expected) << '"' << s << '"';
  }
  // The generator reaches both answers.
  EXPECT_GT(matched, 100);
  EXPECT_LT(matched, 3900);
}

// --- sanitisers ----------------------------------------------------------------------------

struct HostCase {
  std::string in;
  std::string want;
};

TEST(CheckedHost, Table) {
  const HostCase cases[] = {
      {"Example.COM", "example.com"},
      {"example.com.", "example.com"},
      {"example.com..", ""},
      {" \t example.com \r\n", "example.com"},
      {"\xC2\xA0"
       "example.com"
       "\xE3\x80\x80",
       "example.com"},  // U+00A0, U+3000
      {"\xC2\x85"
       "example.com",
       "example.com"},  // U+0085
      {"", ""},
      {".", ""},
      {"-example.com", ""},
      {"example.com-", ""},
      {"exa-mple-.com", "exa-mple-.com"},
      {"_dmarc.Example", "_dmarc.example"},
      {"a", "a"},
      {"a b", ""},
      {"exa%mple", ""},
      {"ex\xC3\xA4mple", ""},
      {repeat('a', 253), repeat('a', 253)},
      {repeat('A', 253) + ".", repeat('a', 253)},
      {repeat('a', 254), ""},
      {"1.2.3.4", "1.2.3.4"},
      {"1.2.3.4.", "1.2.3.4"},
      {"01.2.3.4", "01.2.3.4"},  // not an address, but a name
      {"1.2.3.4%eth0", ""},      // IPv4 takes no zone
      {"fe80::1%eth0", "fe80::1"},
      {"FE80::1", "fe80::1"},
      {"2001:0db8:0000::0001", "2001:db8::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:102:304", "::ffff:1.2.3.4"},
      {"fe80::1%", ""},
      {"[::1]", ""},
      {"cafe.be", "cafe.be"},
  };
  for (const HostCase& c : cases)
    EXPECT_EQ(engine::checkedHost(c.in), c.want) << '"' << c.in << '"';
}

struct EndpointCase {
  std::string host;
  std::string port;
  std::string want;
};

TEST(CheckedEndpoint, Table) {
  const EndpointCase cases[] = {
      {"example.com", "443", "example.com:443"},
      {"example.com", "0443", "example.com:443"},
      {"example.com", "00000000000000000080", "example.com:80"},
      {"example.com", "0", "example.com"},
      {"example.com", "65535", "example.com:65535"},
      {"example.com", "65536", "example.com"},
      {"example.com", "+1", "example.com"},
      {"example.com", "-1", "example.com"},
      {"example.com", "", "example.com"},
      {"example.com", " 80", "example.com"},
      {"example.com", "80a", "example.com"},
      {"Example.COM.", "80", "example.com:80"},
      {"1.2.3.4", "80", "1.2.3.4:80"},
      {"::1", "53", "[::1]:53"},
      {"::1", "0", "::1"},
      {"fe80::1%eth0", "53", "[fe80::1]:53"},
      {"::ffff:1.2.3.4", "80", "[::ffff:1.2.3.4]:80"},
      {"-bad", "80", ""},
      {"", "80", ""},
  };
  for (const EndpointCase& c : cases)
    EXPECT_EQ(engine::checkedEndpoint(c.host, c.port), c.want) << c.host << " / " << c.port;
}

TEST(LogEndpoint, Table) {
  const HostCase cases[] = {
      {"[::1]:53", "[::1]:53"},
      {"1.2.3.4:80(extra)", "1.2.3.4:80"},
      {"b.test:443(b.test)", "b.test:443"},
      {"host", "host"},
      {"host:", "host"},
      {" Origin.Test:08080 ", "origin.test:8080"},
      {"origin.test:0", "origin.test"},
      {"1.2.3.4:99999", "1.2.3.4"},
      {"::1", "::1"},
      {"[::1]", ""},
      {"[fe80::1%eth0]:443", "[fe80::1]:443"},
      {"a:b:c", ""},
      {"(x)", ""},
      {"-bad:80", ""},
      {"host:80 (x)", "host"},  // the port is "80 " once cut before "("
      {"", ""},
  };
  for (const HostCase& c : cases)
    EXPECT_EQ(engine::logEndpoint(c.in), c.want) << '"' << c.in << '"';
}

TEST(CheckedLabel, LengthAndTrimming) {
  const HostCase cases[] = {
      {"Proxy", "Proxy"},
      {"  Proxy[node-a]\t", "Proxy[node-a]"},
      {"\xE9\xA6\x99\xE6\xB8\xAF 01", "\xE9\xA6\x99\xE6\xB8\xAF 01"},
      {repeat('a', 170), repeat('a', 170)},
      {repeat('a', 171), ""},
      {" " + repeat('a', 170) + " ", repeat('a', 170)},
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},  // U+00A0 is no control character
      {"", ""},
  };
  for (const HostCase& c : cases)
    EXPECT_EQ(engine::checkedLabel(c.in), c.want) << '"' << c.in << '"';
}

TEST(CheckedLabel, RefusesEachForbiddenCharacter) {
  for (char c : std::string("/?=@\\<>%")) {
    std::string label = std::string("node") + c + "a";
    EXPECT_EQ(engine::checkedLabel(label), "") << label;
  }
  EXPECT_EQ(engine::checkedLabel("node-a_[1](x)!#$&*+,.:;^`{|}~'\""),
            "node-a_[1](x)!#$&*+,.:;^`{|}~'\"");
}

TEST(CheckedLabel, RefusesControlCharacters) {
  for (char32_t r = 0; r <= 0x9F; ++r) {
    if (r == 0x20) r = 0x7F;
    std::string label = "a";
    if (r < 0x80) {
      label += static_cast<char>(r);
    } else {
      label += static_cast<char>(0xC2);
      label += static_cast<char>(r);
    }
    label += "b";
    EXPECT_EQ(engine::checkedLabel(label), "") << "U+" << std::hex << static_cast<unsigned>(r);
  }
}

// --- connection lines ----------------------------------------------------------------------

struct RequestCase {
  std::string text;
  std::optional<ConnectionRow> want;  // network "TCP", start t0
};

ConnectionRow logRow(std::string source, std::string destination, std::string rule,
                     std::string chain) {
  ConnectionRow row;
  row.source = std::move(source);
  row.destination = std::move(destination);
  row.network = "TCP";
  row.rule = std::move(rule);
  row.chain = std::move(chain);
  row.start = t0;
  return row;
}

TEST(EngineRequest, Table) {
  const RequestCase cases[] = {
      {"127.0.0.1:54321 --> origin.test:80 match DomainSuffix(test) using Proxy[node-a]",
       logRow("127.0.0.1:54321", "origin.test:80", "DomainSuffix", "Proxy[node-a]")},
      {"dial Proxy (match DomainSuffix/test) 127.0.0.1:54321 --> origin.test:80 error: connect "
       "refused",
       logRow("127.0.0.1:54321", "origin.test:80", "连接失败", "")},
      {"127.0.0.1:54321 --> origin.test:80 doesn't match any rule using DIRECT",
       logRow("127.0.0.1:54321", "origin.test:80", "any rule", "DIRECT")},
      {"127.0.0.1:54321 --> origin.test:80 using GLOBAL",
       logRow("127.0.0.1:54321", "origin.test:80", "", "GLOBAL")},
      {"1.1.1.1:1 --> b.test:443 match RuleSet using Proxy",
       logRow("1.1.1.1:1", "b.test:443", "RuleSet", "Proxy")},
      {"1.1.1.1:1 --> b.test:443 match Domain(x) error: timeout",
       logRow("1.1.1.1:1", "b.test:443", "Domain", "")},
      {"1.1.1.1:1 --> b.test:443 match Rule/x using Proxy",
       logRow("1.1.1.1:1", "b.test:443", "", "Proxy")},
      {"1.1.1.1:1 --> b.test:443 using Proxy/x", logRow("1.1.1.1:1", "b.test:443", "", "")},
      {"1.1.1.1:1 --> b.test:443(b.test) using X", logRow("1.1.1.1:1", "b.test:443", "", "X")},
      {"[::1]:5353 --> [2001:db8::1]:443 using DIRECT",
       logRow("[::1]:5353", "[2001:db8::1]:443", "", "DIRECT")},
      {"1.1.1.1:1 --> \xE2\x80\x83"
       "b.test:443 using X",
       logRow("1.1.1.1:1", "b.test:443", "", "X")},
      {"a.test:1 --> b.test:2 --> c.test:3 using X", logRow("a.test:1", "b.test:2", "", "X")},
      {"1.1.1.1:0 --> b.test:443 using X", logRow("1.1.1.1", "b.test:443", "", "X")},
      {"??? --> b.test:443 using X", logRow("", "b.test:443", "", "X")},
      {"dial Proxy 127.0.0.1:5 --> b.test:1 error: x", logRow("", "b.test:1", "连接失败", "")},
      {"dial Proxy (x) 127.0.0.1:5 --> b.test:1 error: x",
       logRow("127.0.0.1:5", "b.test:1", "连接失败", "")},
      // No row.
      {"127.0.0.1:54321 --> origin.test:80 match DomainSuffix(test)", std::nullopt},
      {"127.0.0.1:54321 origin.test:80 using X", std::nullopt},
      {"127.0.0.1:54321 -->   ", std::nullopt},
      {"127.0.0.1:54321 --> -bad:80 using X", std::nullopt},
      {"127.0.0.1:54321 --> origin.test:80\xC2\xA0using X", std::nullopt},
      {"", std::nullopt},
  };
  for (const RequestCase& c : cases) {
    EXPECT_EQ(engine::engineRequest("TCP", c.text, t0), c.want) << c.text;
  }
}

// --- log lines -----------------------------------------------------------------------------

const std::string goodTcp =
    "[TCP] 127.0.0.1:54321 --> origin.test:80 match DomainSuffix(test) using Proxy[node-a]";

struct LogCase {
  std::string level;
  std::string payload;
  std::size_t recent;
  std::size_t dns;
  std::optional<std::string> message;  // the log row's message, or none
};

TEST(AddLog, LevelsPrefixesAndMessages) {
  const LogCase cases[] = {
      // Connection lines.
      {"info", goodTcp, 1, 0, "TCP → origin.test:80 · Proxy[node-a]"},
      {"debug", goodTcp, 1, 0, "TCP → origin.test:80 · Proxy[node-a]"},
      {"warning",
       "[TCP] dial Proxy (match DomainSuffix/test) 127.0.0.1:54321 --> origin.test:80 error: "
       "connect refused",
       1, 0, "TCP → origin.test:80"},
      {"info", "[UDP] 10.0.0.2:5000 --> 8.8.8.8:53 match IPCIDR(8.8.8.0/24) using DIRECT", 1, 0,
       "UDP → 8.8.8.8:53 · DIRECT"},
      {"silent", goodTcp, 1, 0, std::nullopt},
      {"trace", goodTcp, 1, 0, std::nullopt},
      {"Info", goodTcp, 1, 0, std::nullopt},
      {"info", "[TCP] 1.1.1.1:1 --> origin.test:80 match X", 0, 0, std::nullopt},
      {"debug", "[TCP] 1.1.1.1:1 --> origin.test:80 match X", 0, 0, std::nullopt},
      {"warning", "[TCP] 1.1.1.1:1 --> origin.test:80 match X", 0, 0, "内核运行警告"},
      {"warn", "[TCP] 1.1.1.1:1 --> origin.test:80 match X", 0, 0, "内核运行警告"},
      {"error", "[TCP] 1.1.1.1:1 --> origin.test:80 match X", 0, 0, "内核运行错误"},
      // A connection line that makes no row is not read for other events.
      {"info", "[TCP] configuration of the listener failed", 0, 0, std::nullopt},
      {"info", "[tcp] 1.1.1.1:1 --> origin.test:80 using X", 0, 0, std::nullopt},
      {"info", " [TCP] 1.1.1.1:1 --> origin.test:80 using X", 0, 0, std::nullopt},
      // DNS lines.
      {"debug", "[DNS] resolve origin.test A", 0, 1, std::nullopt},
      {"info", "[DNS] resolve origin.test A", 0, 1, "DNS 查询事件"},
      {"warning", "[DNS] resolve origin.test A", 0, 1, "DNS 查询事件"},
      {"silent", "[DNS] resolve origin.test A", 0, 1, std::nullopt},
      {"warning", "[DNS] resolve -bad.test A", 0, 0, std::nullopt},
      {"error", "[DNS] resolve " + repeat('a', 254) + " A", 0, 0, std::nullopt},
      {"info", "[DNS]resolve origin.test A", 0, 0, std::nullopt},
      {"info", "[DNS] origin.test --> [127.0.0.1] A from system", 0, 1, "DNS 查询事件"},
      // TUN and configuration events.
      {"info", "[TUN] Tun adapter listening at: Ferrowind([198.18.0.1/30],[]), mtu: 1500", 0, 0,
       "虚拟网卡运行事件"},
      {"info", "[TUN] Tun adapter closed", 0, 0, "虚拟网卡运行事件"},
      {"error", "Start TUN listening error: device busy", 0, 0, "虚拟网卡运行事件"},
      {"info", "Start initial configuration in progress", 0, 0, "内核配置事件"},
      {"debug", "Initial configuration complete, total time: 0ms", 0, 0, "内核配置事件"},
      {"silent", "Start initial configuration in progress", 0, 0, std::nullopt},
      {"info", "[TUN]", 0, 0, std::nullopt},
      {"warning", "[TUN]", 0, 0, "内核运行警告"},
      {"info", "[TUN]x adapter", 0, 0, std::nullopt},
      // Other lines.
      {"info", "RESTful API listening at: 127.0.0.1:9090", 0, 0, std::nullopt},
      {"warning", "RESTful API listening at: 127.0.0.1:9090", 0, 0, "内核运行警告"},
      {"error", "", 0, 0, "内核运行错误"},
      {"fatal", "something broke", 0, 0, std::nullopt},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.level + " | " + c.payload);
    EngineHistory history;
    history.addLog(c.level, c.payload, t0);
    EXPECT_EQ(history.recent.size(), c.recent);
    EXPECT_EQ(history.dns.size(), c.dns);
    if (c.message) {
      EXPECT_THAT(history.logs, ElementsAreArray({EngineLog{c.level, *c.message, t0}}));
    } else {
      EXPECT_THAT(history.logs, IsEmpty());
    }
  }
}

TEST(AddLog, StoresTheConnectionRowWithTheArrivalTime) {
  EngineHistory history;
  history.addLog("info", goodTcp, t0 + 3s);
  ConnectionRow want = logRow("127.0.0.1:54321", "origin.test:80", "DomainSuffix", "Proxy[node-a]");
  want.start = t0 + 3s;
  EXPECT_THAT(history.recent, ElementsAreArray({want}));
  history.addLog("info", "[UDP] [::1]:5000 --> [::1]:53 using DIRECT", t0 + 4s);
  ASSERT_EQ(history.recent.size(), 2u);
  EXPECT_EQ(history.recent.back().network, "UDP");
  EXPECT_EQ(history.logs.back().message, "UDP → [::1]:53 · DIRECT");
}

TEST(AddLog, ListsKeepTheNewest120) {
  EngineHistory history;
  for (int i = 1; i <= 121; ++i) {
    std::string n = std::to_string(i);
    history.addLog("info", "[TCP] 127.0.0.1:" + n + " --> origin.test:80 using DIRECT", t0);
    history.addLog("debug", "[DNS] resolve host" + n + ".test A", t0);
  }
  ASSERT_EQ(history.recent.size(), 120u);
  EXPECT_EQ(history.recent.front().source, "127.0.0.1:2");
  EXPECT_EQ(history.recent.back().source, "127.0.0.1:121");
  ASSERT_EQ(history.dns.size(), 120u);
  EXPECT_EQ(history.dns.front().name, "host2.test");
  EXPECT_EQ(history.dns.back().name, "host121.test");
  ASSERT_EQ(history.logs.size(), 120u);
  history.addLog("error", "boom", t0 + 1s);
  ASSERT_EQ(history.logs.size(), 120u);
  EXPECT_EQ(history.logs.back(), (EngineLog{"error", "内核运行错误", t0 + 1s}));
  EXPECT_EQ(history.logs.front().type, "info");
}

// --- DNS lines -----------------------------------------------------------------------------

struct DnsStep {
  WallTime::duration after;  // arrival time relative to t0
  std::string text;          // after "[DNS] "
};

struct DnsCase {
  std::string name;
  std::vector<DnsStep> steps;
  std::vector<DnsRow> want;
};

DnsRow dnsRow(std::string name, std::string type, std::string result, WallTime::duration at = {}) {
  return DnsRow{std::move(name), std::move(type), std::move(result), t0 + at};
}

const std::string query = "resolve origin.test A";
const std::string answer = "origin.test --> [127.0.0.1] A from system";

TEST(AddDns, Sequences) {
  const DnsCase cases[] = {
      // Query forms.
      {"query", {{0s, query}}, {dnsRow("origin.test", "A", "已发起")}},
      {"query of an address", {{0s, "resolve 1.2.3.4 PTR"}}, {dnsRow("1.2.3.4", "PTR", "已发起")}},
      {"query with unicode space",
       {{0s,
         "resolve  Origin.test.\xE3\x80\x80"
         "AAAA extra"}},
       {dnsRow("origin.test", "AAAA", "已发起")}},
      {"query failed",
       {{0s, "resolve origin.test error: timeout"}},
       {dnsRow("origin.test", "", "解析失败")}},
      {"query one field", {{0s, "resolve origin.test"}}, {}},
      {"query unknown type", {{0s, "resolve origin.test XYZ"}}, {}},
      {"query lower-case type", {{0s, "resolve origin.test a"}}, {}},
      {"query error without blank", {{0s, "resolve origin.test error:timeout"}}, {}},
      {"query bad name", {{0s, "resolve -bad A"}}, {}},
      {"query bad name failed", {{0s, "resolve -bad error: x"}}, {}},
      // Answers that complete a query.
      {"answer", {{0s, query}, {2s, answer}}, {dnsRow("origin.test", "A", "127.0.0.1")}},
      {"answer at 8 s", {{0s, query}, {8s, answer}}, {dnsRow("origin.test", "A", "127.0.0.1")}},
      {"answer after 8 s",
       {{0s, query}, {8s + 1ms, answer}},
       {dnsRow("origin.test", "A", "已发起"), dnsRow("origin.test", "A", "127.0.0.1", 8s + 1ms)}},
      {"answer after 9 s",
       {{0s, query}, {9s, answer}},
       {dnsRow("origin.test", "A", "已发起"), dnsRow("origin.test", "A", "127.0.0.1", 9s)}},
      {"answer before its query",
       {{0s, query}, {-5s, answer}},
       {dnsRow("origin.test", "A", "127.0.0.1")}},
      {"look-back ends at the first old row",
       {{0s, query}, {-20s, "resolve other.test A"}, {1s, answer}},
       {dnsRow("origin.test", "A", "已发起"), dnsRow("other.test", "A", "已发起", -20s),
        dnsRow("origin.test", "A", "127.0.0.1", 1s)}},
      {"look-back passes other rows",
       {{0s, query}, {1s, "resolve other.test A"}, {1s, "resolve origin.test AAAA"}, {2s, answer}},
       {dnsRow("origin.test", "A", "127.0.0.1"), dnsRow("other.test", "A", "已发起", 1s),
        dnsRow("origin.test", "AAAA", "已发起", 1s)}},
      {"newest open query wins",
       {{0s, query}, {1s, query}, {2s, answer}},
       {dnsRow("origin.test", "A", "已发起"), dnsRow("origin.test", "A", "127.0.0.1", 1s)}},
      {"answered query stays",
       {{0s, query}, {1s, answer}, {2s, "origin.test --> [127.0.0.2] A from system"}},
       {dnsRow("origin.test", "A", "127.0.0.1"), dnsRow("origin.test", "A", "127.0.0.2", 2s)}},
      {"failed query stays",
       {{0s, "resolve origin.test error: x"}, {1s, "origin.test --> [127.0.0.1] from system"}},
       {dnsRow("origin.test", "", "解析失败"), dnsRow("origin.test", "", "127.0.0.1", 1s)}},
      {"other type",
       {{0s, query}, {1s, "origin.test --> [::1] AAAA from system"}},
       {dnsRow("origin.test", "A", "已发起"), dnsRow("origin.test", "AAAA", "::1", 1s)}},
      {"no type",
       {{0s, query}, {1s, "origin.test --> [1.2.3.4]"}},
       {dnsRow("origin.test", "A", "已发起"), dnsRow("origin.test", "", "1.2.3.4", 1s)}},
      {"names compare in lower case",
       {{0s, "resolve ORIGIN.test A"}, {1s, "Origin.TEST. --> [1.2.3.4] A"}},
       {dnsRow("origin.test", "A", "1.2.3.4")}},
      // Answer forms.
      {"cache hit",
       {{0s, "cache hit origin.test --> [127.0.0.1] A, expire at 2025-01-01 12:00:00"}},
       {dnsRow("origin.test", "A", "127.0.0.1")}},
      {"cache hit without address",
       {{0s, "cache hit origin.test --> [] A, expire at 2025-01-01 12:00:00"}},
       {dnsRow("origin.test", "A", "缓存命中")}},
      {"answer without address",
       {{0s, "origin.test --> [] A from system"}},
       {dnsRow("origin.test", "A", "已有响应")}},
      {"address after from",
       {{0s, "origin.test --> [] A from 9.9.9.9"}},
       {dnsRow("origin.test", "A", "已有响应")}},
      {"address after expire at",
       {{0s, "cache hit origin.test --> A, expire at 9.9.9.9"}},
       {dnsRow("origin.test", "A", "缓存命中")}},
      {"cache hit completes a query",
       {{0s, query}, {1s, "cache hit origin.test --> [] A, expire at 2025-01-01 12:00:00"}},
       {dnsRow("origin.test", "A", "缓存命中")}},
      {"list",
       {{0s, "origin.test --> [2001:db8::1, 1.2.3.4] AAAA from system"}},
       {dnsRow("origin.test", "AAAA", "2001:db8::1")}},
      {"list with a name first",
       {{0s, "origin.test --> [cdn.test,1.2.3.4] A"}},
       {dnsRow("origin.test", "A", "1.2.3.4")}},
      {"zone",
       {{0s, "origin.test --> [fe80::1%eth0] AAAA from system"}},
       {dnsRow("origin.test", "AAAA", "fe80::1")}},
      {"canonical text",
       {{0s, "origin.test --> [2001:0DB8::0001] AAAA"}},
       {dnsRow("origin.test", "AAAA", "2001:db8::1")}},
      {"mapped address",
       {{0s, "origin.test --> [::ffff:1.2.3.4] AAAA"}},
       {dnsRow("origin.test", "AAAA", "::ffff:1.2.3.4")}},
      {"unbracketed", {{0s, "origin.test --> 1.2.3.4 A"}}, {dnsRow("origin.test", "A", "1.2.3.4")}},
      {"type is the last recognised field",
       {{0s, "origin.test --> CNAME cdn.test A"}},
       {dnsRow("origin.test", "A", "已有响应")}},
      {"type before from",
       {{0s, "origin.test --> [1.2.3.4] A TXT from A"}},
       {dnsRow("origin.test", "TXT", "1.2.3.4")}},
      {"type with comma is none",
       {{0s, "origin.test --> [1.2.3.4] A,"}},
       {dnsRow("origin.test", "", "1.2.3.4")}},
      {"cache hit needs its blank", {{0s, "cache hitorigin.test --> [] A"}}, {}},
      {"answer bad name", {{0s, "-bad.test --> [1.2.3.4] A"}}, {}},
      {"answer long name", {{0s, repeat('a', 254) + " --> [1.2.3.4] A"}}, {}},
      {"answer without arrow", {{0s, "origin.test [1.2.3.4] A"}}, {}},
      {"answer of an address name",
       {{0s, "1.2.3.4. --> [] PTR"}},
       {dnsRow("1.2.3.4", "PTR", "已有响应")}},
  };
  for (const DnsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHistory history;
    for (const DnsStep& step : c.steps)
      history.addLog("debug", "[DNS] " + step.text, t0 + step.after);
    EXPECT_THAT(history.dns, ElementsAreArray(c.want));
    EXPECT_THAT(history.logs, IsEmpty());
    EXPECT_THAT(history.recent, IsEmpty());
  }
}

TEST(AddDns, AnswersWhetherARowWasAddedOrUpdated) {
  EngineHistory history;
  std::lock_guard lock(history.mu);
  EXPECT_TRUE(history.addDNS(query, t0));
  EXPECT_TRUE(history.addDNS(answer, t0 + 1s));
  EXPECT_EQ(history.dns.size(), 1u);
  EXPECT_FALSE(history.addDNS("resolve origin.test", t0));
  EXPECT_FALSE(history.addDNS("nothing here", t0));
  EXPECT_EQ(history.dns.size(), 1u);
}

}  // namespace
}  // namespace enginetest
