// Feeds arbitrary log lines to one history and checks after each line that the lists stay
// bounded, that no stored text holds a control character, and that every stored host and
// endpoint is already in the form the sanitisers give.
//
// Input: lines split at line feeds. The first byte of a line picks the level (low three bits)
// and how far the arrival time moves (the other bits: -8 to +23 seconds, so the DNS look-back
// sees answers both inside and outside its window); the rest is the payload.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/history.h"

namespace {

using namespace std::string_view_literals;

// Eight entries, so the low three bits of a control byte index the table without a bounds check.
// checkHistory accepts neither "silent", "Info" nor the empty string as a stored level, so lines
// sent with these must not appear in the logs under them.
constexpr std::array<std::string_view, 8> levels = {"info"sv,  "warning"sv, "warn"sv, "error"sv,
                                                    "debug"sv, "silent"sv,  "Info"sv, ""sv};

constexpr std::array<std::string_view, 13> recordTypes = {
    "A"sv,   "AAAA"sv, "CNAME"sv, "MX"sv,  "NS"sv,   "SOA"sv,  "SRV"sv,
    "TXT"sv, "ANY"sv,  "CAA"sv,   "PTR"sv, "SVCB"sv, "HTTPS"sv};

constexpr std::array<std::string_view, 4> fixedResults = {"解析失败"sv, "已发起"sv, "缓存命中"sv,
                                                          "已有响应"sv};

constexpr std::array<std::string_view, 5> fixedMessages = {
    "DNS 查询事件"sv, "虚拟网卡运行事件"sv, "内核配置事件"sv, "内核运行警告"sv, "内核运行错误"sv};

// The input of the running call, kept so that check can report its size. It is a view of the
// fuzzer's buffer, set anew at the start of each call.
std::string_view currentInput;

// Aborts on a broken rule, which the fuzzer records as a crash. The detail goes out through fwrite
// with its length because a string_view need not end in a null byte and may contain some.
void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "add_log_fuzz: %s (input of %zu bytes): \"", what, currentInput.size());
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fputs("\"\n", stderr);
  std::abort();
}

template <std::size_t n>
bool oneOf(std::string_view s, const std::array<std::string_view, n>& set) {
  for (std::string_view x : set)
    if (s == x) return true;
  return false;
}

// Bytes below 0x20, DEL, and U+0080 to U+009F in UTF-8.
bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C2 leads the two-byte forms of U+0080 to U+00BF, so the second byte decides: C2 85 is a
    // control character, C2 A0 is not. A C2 at the very end has no second byte and is not counted.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

void checkText(std::string_view s, const char* what) {
  check(!hasControl(s), what, s);
}

// The endpoint must be a fixed point: running logEndpoint over it again has to change nothing.
// Callers pass only non-empty endpoints.
void checkEndpoint(std::string_view endpoint, const char* what) {
  checkText(endpoint, what);
  check(engine::logEndpoint(endpoint) == endpoint, what, endpoint);
}

void checkLabel(std::string_view label, const char* what) {
  checkText(label, what);
  check(engine::checkedLabel(label) == label, what, label);
}

void checkRow(const engine::ConnectionRow& row) {
  check(row.id.empty() && row.upload == 0 && row.download == 0, "log row with live fields");
  check(row.network == "TCP" || row.network == "UDP", "network", row.network);
  check(!row.destination.empty(), "empty destination");
  checkEndpoint(row.destination, "destination not sanitised");
  if (!row.source.empty()) checkEndpoint(row.source, "source not sanitised");
  // The fixed failure text stands in for a rule name and is exempt from the label check.
  if (row.rule != "连接失败") checkLabel(row.rule, "rule not sanitised");
  checkLabel(row.chain, "chain not sanitised");
}

// Walks the whole history after each non-empty line, so a bad row is caught at the line that
// stored it, before later lines can push it out.
void checkHistory(const engine::EngineHistory& history) {
  check(history.recent.size() <= engine::historyLimit, "recent over the limit");
  check(history.dns.size() <= engine::historyLimit, "dns over the limit");
  check(history.logs.size() <= engine::historyLimit, "logs over the limit");
  for (const engine::ConnectionRow& row : history.recent) checkRow(row);
  for (const engine::DnsRow& row : history.dns) {
    checkText(row.name, "DNS name holds a control character");
    check(!row.name.empty() && engine::checkedHost(row.name) == row.name, "DNS name not sanitised",
          row.name);
    check(row.queryType.empty() || oneOf(row.queryType, recordTypes), "DNS type", row.queryType);
    // A result is either one of the fixed phrases or a host in its sanitised form; the control
    // character check below covers both.
    check(oneOf(row.result, fixedResults) || engine::checkedHost(row.result) == row.result,
          "DNS result", row.result);
    checkText(row.result, "DNS result holds a control character");
  }
  for (const engine::EngineLog& log : history.logs) {
    check(log.type == "info" || log.type == "warning" || log.type == "warn" ||
              log.type == "error" || log.type == "debug",
          "log level", log.type);
    std::string_view message = log.message;
    check(oneOf(message, fixedMessages) || message.starts_with("TCP → ") ||
              message.starts_with("UDP → "),
          "log message", message);
    checkText(message, "log message holds a control character");
  }
}

// The sanitisers on their own: each result is a fixed point.
void checkSanitisers(std::string_view text) {
  // Works on the raw payload, so the sanitisers are exercised even by text that addLog does not
  // recognise as a log line.
  std::string host = engine::checkedHost(text);
  check(engine::checkedHost(host) == host, "checkedHost is not stable", text);
  checkText(host, "checkedHost result holds a control character");
  std::string label = engine::checkedLabel(text);
  check(engine::checkedLabel(label) == label, "checkedLabel is not stable", text);
  checkText(label, "checkedLabel result holds a control character");
  std::string endpoint = engine::logEndpoint(text);
  // An empty result is accepted as it is; only a non-empty endpoint has to survive a second pass.
  if (!endpoint.empty()) checkEndpoint(endpoint, "logEndpoint is not stable");
  if (auto row = engine::engineRequest("TCP", text, {})) checkRow(*row);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  currentInput = input;
  engine::EngineHistory history;
  // A fixed start, 20075 days after the epoch, instead of the current time, so the same input
  // always gives the same arrival times.
  auto at = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 55);
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    // The last line may lack a line feed. Then end is npos, and end + 1 would wrap to 0 and hand
    // back the same input for ever, hence the separate case.
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    auto control = static_cast<unsigned char>(line[0]);
    std::string_view payload = line.substr(1);
    // The moves add up from line to line. A control byte of 65 ('A') gives 65 >> 3 = 8, so no
    // move, and 65 & 7 = 1, the level "warning".
    at += std::chrono::seconds(static_cast<int>(control >> 3) - 8);
    history.addLog(levels[control & 7], payload, at);
    checkHistory(history);
    checkSanitisers(payload);
  }
  return 0;
}
