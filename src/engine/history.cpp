#include "engine/history.h"

#include <array>
#include <charconv>
#include <utility>

#include "base/ip.h"
#include "base/text.h"
#include "base/utf8.h"

namespace engine {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view dnsPrefix = "[DNS] ";
constexpr std::string_view tcpPrefix = "[TCP] ";
constexpr std::string_view udpPrefix = "[UDP] ";
constexpr std::string_view tunPrefix = "[TUN] ";
constexpr std::size_t prefixSize = 6;

constexpr std::string_view arrow = " --> ";
constexpr std::string_view usingWord = " using ";
constexpr std::string_view matchWord = " match ";
constexpr std::string_view errorWord = " error: ";
constexpr std::string_view resolveWord = "resolve ";
constexpr std::string_view cacheHitWord = "cache hit ";

// Rule of a connection that the core could not dial.
constexpr std::string_view dialFailed = "连接失败";

// DNS results.
constexpr std::string_view dnsFailed = "解析失败";
constexpr std::string_view dnsSent = "已发起";
constexpr std::string_view dnsCacheHit = "缓存命中";
constexpr std::string_view dnsAnswered = "已有响应";

// Log row texts.
constexpr std::string_view dnsEvent = "DNS 查询事件";
constexpr std::string_view tunEvent = "虚拟网卡运行事件";
constexpr std::string_view configEvent = "内核配置事件";
constexpr std::string_view coreWarning = "内核运行警告";
constexpr std::string_view coreError = "内核运行错误";

// An answer this much older than its query does not complete it.
constexpr auto answerWindow = std::chrono::seconds(8);

// Labels of this many bytes or more are refused.
constexpr std::size_t labelLimit = 171;

constexpr std::array<std::string_view, 13> recordTypes = {
    "A"sv,   "AAAA"sv, "CNAME"sv, "MX"sv,  "NS"sv,   "SOA"sv,  "SRV"sv,
    "TXT"sv, "ANY"sv,  "CAA"sv,   "PTR"sv, "SVCB"sv, "HTTPS"sv};

bool isRecordType(std::string_view s) noexcept {
  for (std::string_view t : recordTypes)
    if (s == t) return true;
  return false;
}

// The prefix tests look at the first six bytes only.
bool hasPrefix(std::string_view payload, std::string_view prefix) noexcept {
  return payload.size() >= prefixSize && payload.substr(0, prefixSize) == prefix;
}

bool contains(std::string_view s, std::string_view part) noexcept {
  return s.find(part) != std::string_view::npos;
}

std::string_view before(std::string_view s, std::string_view sep) noexcept {
  std::size_t at = s.find(sep);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

// The size of the white-space character at the front of `s`, or 0 when it begins otherwise.
std::size_t spaceAt(std::string_view s) noexcept {
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == ' ' ? 1 : 0;
  base::DecodedRune d = base::decodeRune(s);
  return base::isSpaceRune(d.rune) ? d.size : 0;
}

// Walks the fields of a text between runs of Unicode white space, without building a list.
class FieldReader {
 public:
  explicit FieldReader(std::string_view s) noexcept : rest_(s) {}

  // The next field, or false when none is left.
  bool next(std::string_view& field) noexcept {
    std::size_t n;
    while (!rest_.empty() && (n = spaceAt(rest_)) != 0) rest_.remove_prefix(n);
    if (rest_.empty()) return false;
    std::size_t i = 0;
    while (i < rest_.size()) {
      unsigned char c = static_cast<unsigned char>(rest_[i]);
      if (c < 0x80) {
        if ((c >= 0x09 && c <= 0x0D) || c == ' ') break;
        ++i;
        continue;
      }
      base::DecodedRune d = base::decodeRune(rest_.substr(i));
      if (base::isSpaceRune(d.rune)) break;
      i += d.size;
    }
    field = rest_.substr(0, i);
    rest_.remove_prefix(i);
    return true;
  }

 private:
  std::string_view rest_;
};

bool isHostEdge(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the text could be an IP address: before any zone only hexadecimal digits, dots and
// colons, with a dot or colon among them. Parsing a host name fails with an error value whose
// text costs an allocation, so names are kept away from the parser.
bool mayBeAddr(std::string_view s) noexcept {
  bool separator = false;
  for (char c : s) {
    if (c == '%') break;
    if (c == '.' || c == ':') {
      separator = true;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return separator;
}

// The address in canonical text without zone, or empty when `s` is none.
std::string addrText(std::string_view s) {
  if (!mayBeAddr(s)) return {};
  auto addr = base::parseAddr(s);
  if (!addr) return {};
  if (!addr->zone().empty()) return addr->withZone({}).toString();
  return addr->toString();
}

// A port as strconv.ParseUint(s, 10, 16) reads it: digits only, leading zeros allowed.
std::optional<std::uint16_t> parsePort(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Appends at the back; the oldest entry leaves when the list is full.
template <typename T>
void pushBounded(std::deque<T>& list, T&& row) {
  if (list.size() >= historyLimit) list.pop_front();
  list.push_back(std::move(row));
}

// The first token of a DNS answer, splitting at blanks, brackets and commas, that reads as an
// address.
std::string firstAnswerAddr(std::string_view answer) {
  std::size_t i = 0;
  while (i < answer.size()) {
    std::size_t end = answer.find_first_of(" [],", i);
    if (end == std::string_view::npos) end = answer.size();
    if (end > i) {
      std::string text = addrText(answer.substr(i, end - i));
      if (!text.empty()) return text;
    }
    i = end + 1;
  }
  return {};
}

}  // namespace

bool matchesHostPattern(std::string_view text) noexcept {
  if (text.empty() || text.size() > 253) return false;
  if (!isHostEdge(text.front()) || !isHostEdge(text.back())) return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (!isHostEdge(c) && c != '.' && c != '-') return false;
  }
  return true;
}

std::string checkedHost(std::string_view text) {
  std::string_view s = base::trimSpace(text);
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (std::string addr = addrText(s); !addr.empty()) return addr;
  if (matchesHostPattern(s)) return base::toLowerAscii(s);
  return {};
}

std::string checkedEndpoint(std::string_view host, std::string_view port) {
  std::string h = checkedHost(host);
  if (h.empty()) return h;
  std::optional<std::uint16_t> p = parsePort(port);
  if (!p || *p == 0) return h;
  std::array<char, 8> digits{};
  auto written = std::to_chars(digits.data(), digits.data() + digits.size(), *p);
  std::string_view portText(digits.data(), static_cast<std::size_t>(written.ptr - digits.data()));
  std::string out;
  bool bracket = h.find(':') != std::string::npos;
  out.reserve(h.size() + portText.size() + 3);
  if (bracket) out += '[';
  out += h;
  if (bracket) out += ']';
  out += ':';
  out += portText;
  return out;
}

std::string logEndpoint(std::string_view text) {
  std::string_view s = before(base::trimSpace(text), "(");
  // Without a colon the text cannot split; spare the splitter its error value.
  if (s.find(':') == std::string_view::npos) return checkedHost(s);
  auto hostPort = base::splitHostPort(s);
  if (!hostPort) return checkedHost(s);
  return checkedEndpoint(hostPort->host, hostPort->port);
}

std::string checkedLabel(std::string_view text) {
  std::string_view s = base::trimSpace(text);
  if (s.size() >= labelLimit) return {};
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '/':
      case '?':
      case '=':
      case '@':
      case '\\':
      case '<':
      case '>':
      case '%':
      case 0x7F:
        return {};
      case 0xC2:
        // U+0080 to U+009F.
        if (i + 1 < s.size()) {
          unsigned char next = static_cast<unsigned char>(s[i + 1]);
          if (next >= 0x80 && next <= 0x9F) return {};
        }
        break;
      default:
        if (c < 0x20) return {};
        break;
    }
  }
  return std::string(s);
}

std::optional<ConnectionRow> engineRequest(std::string_view network, std::string_view text,
                                           WallTime at) {
  base::CutResult sides = base::cut(text, arrow);
  if (!sides.found) return std::nullopt;
  std::string_view left = sides.before;
  std::string_view right = sides.after;

  std::string_view sourcePart = left;
  if (left.starts_with("dial ")) {
    if (std::size_t close = left.find(") "); close != std::string_view::npos)
      sourcePart = left.substr(close + 2);
  }

  std::string_view first;
  if (!FieldReader(right).next(first)) return std::nullopt;
  ConnectionRow row;
  row.destination = logEndpoint(first);
  if (row.destination.empty()) return std::nullopt;

  if (std::size_t use = right.find(usingWord); use != std::string_view::npos) {
    row.chain = checkedLabel(right.substr(use + usingWord.size()));
  } else if (contains(right, errorWord)) {
    row.rule = dialFailed;
  } else {
    return std::nullopt;
  }
  if (std::size_t match = right.find(matchWord); match != std::string_view::npos) {
    std::string_view rule = right.substr(match + matchWord.size());
    rule = before(before(rule, "("), usingWord);
    row.rule = checkedLabel(rule);
  }

  row.source = logEndpoint(sourcePart);
  row.network = network;
  row.start = at;
  return row;
}

bool EngineHistory::addDNS(std::string_view text, WallTime at) {
  if (text.starts_with(resolveWord)) {
    FieldReader fields(text.substr(resolveWord.size()));
    std::string_view first, second;
    if (!fields.next(first) || !fields.next(second)) return false;
    std::string name = checkedHost(first);
    std::string_view type = isRecordType(second) ? second : std::string_view();
    if (name.empty()) return false;
    if (second == "error:") {
      pushBounded(dns, DnsRow{std::move(name), {}, std::string(dnsFailed), at});
      return true;
    }
    if (type.empty()) return false;
    pushBounded(dns, DnsRow{std::move(name), std::string(type), std::string(dnsSent), at});
    return true;
  }

  bool cacheHit = text.starts_with(cacheHitWord);
  if (cacheHit) text.remove_prefix(cacheHitWord.size());
  base::CutResult sides = base::cut(text, arrow);
  if (!sides.found) return false;
  std::string name = checkedHost(sides.before);
  if (name.empty()) return false;
  std::string_view answer = before(before(sides.after, " from "), ", expire at ");

  std::string_view type;
  FieldReader fields(answer);
  for (std::string_view field; fields.next(field);)
    if (isRecordType(field)) type = field;

  std::string result = firstAnswerAddr(answer);
  if (result.empty()) result = cacheHit ? dnsCacheHit : dnsAnswered;

  // An answer completes the newest open query for the same name and type of the last seconds.
  for (auto row = dns.rbegin(); row != dns.rend(); ++row) {
    if (at - row->at > answerWindow) break;
    if (row->name == name && row->queryType == type && row->result == dnsSent) {
      row->result = std::move(result);
      return true;
    }
  }
  pushBounded(dns, DnsRow{std::move(name), std::string(type), std::move(result), at});
  return true;
}

void EngineHistory::addLog(std::string_view level, std::string_view payload, WallTime at) {
  std::lock_guard lock(mu);
  std::string message;
  if (hasPrefix(payload, dnsPrefix)) {
    if (!addDNS(payload.substr(prefixSize), at)) return;
    if (level == "debug") return;
    message = dnsEvent;
  } else if (hasPrefix(payload, tcpPrefix) || hasPrefix(payload, udpPrefix)) {
    std::string_view network = payload.substr(1, 3);
    if (auto row = engineRequest(network, payload.substr(prefixSize), at)) {
      message.reserve(network.size() + row->destination.size() + row->chain.size() + 12);
      message += network;
      message += " → ";
      message += row->destination;
      if (!row->chain.empty()) {
        message += " · ";
        message += row->chain;
      }
      pushBounded(recent, std::move(*row));
    }
  } else if (hasPrefix(payload, tunPrefix) || contains(payload, "Start TUN listening")) {
    message = tunEvent;
  } else if (contains(payload, "config")) {
    message = configEvent;
  }

  if (message.empty()) {
    if (level == "warn" || level == "warning")
      message = coreWarning;
    else if (level == "error")
      message = coreError;
    else
      return;
  }
  if (level != "info" && level != "warning" && level != "warn" && level != "error" &&
      level != "debug")
    return;
  pushBounded(logs, EngineLog{std::string(level), std::move(message), at});
}

}  // namespace engine
