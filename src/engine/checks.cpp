// The service and exit checks taken through the core's mixed port, with the text patterns and
// the pieces of those checks and of the group test that need no core.
#include "engine/checks.h"

#include <algorithm>

#include "base/ip.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "base/url.h"
#include "base/waitgroup.h"
#include "engine/engine.h"
#include "engine/errors.h"

namespace engine {

namespace {

std::string httpsUrl(std::string_view host, std::string_view path) {
  std::string url = "https://";
  url += host;
  url += path;
  return url;
}

constexpr bool isHexDigit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// The digits of text[at, at + n) as a number; -1 when one is not a digit.
int digits(std::string_view text, std::size_t at, std::size_t n) noexcept {
  // A field that runs past the end of the text counts as unreadable, so callers need only test for
  // a negative result. Fields here are two or four digits long, so the int cannot overflow.
  if (at + n > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!isDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Both the test URL and the expected status are chosen through this one test, so they cannot
// disagree about a group.
bool isStreamingGroup(std::string_view group) {
  return base::toLowerAscii(group).find(streamingGroupMark) != std::string::npos;
}

}  // namespace

bool isConnectionId(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes split 32 hexadecimal digits into runs of 8, 4, 4, 4 and 12.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

bool isAsn(std::string_view text) noexcept {
  // The lower bound matters: all_of is true for an empty range, so a bare "AS" would otherwise
  // pass.
  if (text.size() < 3 || text.size() > 12 || !text.starts_with("AS")) return false;
  return std::all_of(text.begin() + 2, text.end(), isDigit);
}

bool isCountryCode(std::string_view text) noexcept {
  return text.size() == 2 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string groupTestUrl(std::string_view group) {
  const bool streaming = isStreamingGroup(group);
  std::string url = "https://";
  url += streaming ? streamingTestHost : groupTestHost;
  url += streaming ? streamingTestPath : groupTestPath;
  return url;
}

std::string groupDelayPath(std::string_view group) {
  base::Query query;
  query.set("url", groupTestUrl(group));
  query.set("timeout", std::string(groupTestMemberTimeout));
  // A robots file is a page with content: only the generic page is held to 204.
  if (!isStreamingGroup(group)) query.set("expected", std::string(groupTestExpected));
  return "/group/" + base::pathEscape(group) + "/delay?" + query.encode();
}

base::Result<ExitInfo> parseExitInfo(std::string_view reply) {
  // The cap is applied here as well as in checkIP's read loop, so it holds for any caller. Only
  // the first JSON value is decoded.
  auto value = base::parseJsonPrefix(reply.substr(0, std::min(reply.size(), maxExitInfoReply)));
  if (!value) return base::fail(errors::couldNotStartCore);
  std::string ip, country, org;
  // A JSON null skips the member reads and leaves the address text empty for parseAddr to judge.
  if (!value->is_null()) {
    if (!value->is_object()) return base::fail(errors::couldNotStartCore);
    // readField yields a true value on failure, and one unreadable member rejects the whole reply.
    for (auto [name, field] : {std::pair<std::string_view, std::string*>{"ip", &ip},
                               {"country", &country},
                               {"org", &org}})
      if (base::readField(*value, name, *field)) return base::fail(errors::couldNotStartCore);
  }
  auto addr = base::parseAddr(ip);
  if (!addr) return base::fail(errors::couldNotStartCore);

  ExitInfo info;
  info.ip = addr->unmap().toString();
  // Unlike the address, a malformed country does not fail the reply; the field just stays empty.
  if (isCountryCode(country)) info.country = country;
  // The operator text is split at its first space: "AS64500 Example Net" gives the number
  // "AS64500" and the name "Example Net". Without a space, or when the first word is no AS number,
  // the whole text becomes the organization and asn stays empty.
  auto [number, name, blank] = base::cut(org, " ");
  if (blank && isAsn(number)) {
    info.asn = std::string(number);
    info.organization = checkedLabel(name);
  } else {
    info.organization = checkedLabel(org);
  }
  return info;
}

base::Result<WallTime> parseRfc3339(std::string_view text) {
  using namespace std::chrono;
  auto bad = [] { return base::fail(checkErrors::badTime); };
  // 2006-01-02T15:04:05
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return bad();
  const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return bad();
  // A leap second written as 60 is refused.
  if (hour > 23 || minute > 59 || second > 59) return bad();
  const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                            std::chrono::day(unsigned(day))};
  // Catches what the digit checks let through, such as month 13 or 29 February in a common year.
  if (!date.ok()) return bad();

  std::size_t at = 19;
  nanoseconds fraction{0};
  if (text[at] == '.') {
    const std::size_t begin = ++at;
    std::int64_t value = 0;
    while (at < text.size() && isDigit(text[at])) {
      // Digits after the ninth are skipped but still consumed, so the zone is found behind them
      // and value cannot overflow.
      if (at - begin < 9) value = value * 10 + (text[at] - '0');
      ++at;
    }
    const std::size_t count = at - begin;
    if (count == 0) return bad();
    // Scales a short fraction to nanoseconds: ".25" gives value 25 and count 2, and seven
    // multiplications make 250000000. With nine or more digits the loop does not run.
    for (std::size_t i = count; i < 9; ++i) value *= 10;
    fraction = nanoseconds(value);
  }

  seconds offset{0};
  // The zone must be the entire rest of the text, so trailing characters, or no zone at all, are
  // refused.
  std::string_view zone = text.substr(at);
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return bad();
    offset = hours(oh) + minutes(om);
    if (zone[0] == '-') offset = -offset;
  } else {
    return bad();
  }

  // Local time is UTC plus the offset, hence the subtraction: 12:00:00+08:00 becomes 04:00:00 UTC,
  // and a negative offset moves the time later.
  const sys_seconds utc = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - offset;
  // A time the clock cannot hold (in nanoseconds, about 1678 to 2262) is no time either: the
  // conversion would overflow. A second of margin leaves room for the fraction.
  constexpr seconds latest = duration_cast<seconds>(WallTime::duration::max()) - seconds(1);
  constexpr seconds earliest = duration_cast<seconds>(WallTime::duration::min()) + seconds(1);
  if (utc.time_since_epoch() > latest || utc.time_since_epoch() < earliest) return bad();
  return time_point_cast<WallTime::duration>(utc + fraction);
}

ServiceCheck Engine::checkService(const base::Context& ctx, const ServiceTarget& target) {
  ServiceCheck result;
  result.name = std::string(target.name);
  net::Request call;
  call.url = httpsUrl(target.host, target.path);
  const base::TimePoint sent = clock().now();
  auto response = probe->send(ctx, std::move(call));
  // A failed request is reported as a result with only the name set, its zeros and false meaning
  // no response.
  if (!response) return result;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - sent).count();
  response->body->close();
  // A reply in under a millisecond truncates to 0, which is reserved for no response, so it is
  // raised to 1.
  result.milliseconds = std::max<std::int64_t>(elapsed, 1);
  result.httpStatus = response->status;
  result.available = response->status >= 200 && response->status < 400;
  return result;
}

std::array<ServiceCheck, serviceTargets.size()> Engine::checkServices(const base::Context& ctx) {
  std::array<ServiceCheck, serviceTargets.size()> results;
  // One task per service, all at once; each writes only its own slot, and none outlives the
  // call. A task that gets no thread runs here instead.
  base::WaitGroup tasks;
  for (std::size_t i = 0; i < serviceTargets.size(); ++i) {
    auto task = [this, &ctx, &results, i] { results[i] = checkService(ctx, serviceTargets[i]); };
    if (tasks.go(task)) task();
  }
  // The tasks hold references to results and ctx, so every one must finish before the array is
  // returned.
  tasks.wait();
  return results;
}

base::Result<ExitInfo> Engine::checkIP(const base::Context& ctx) {
  net::Request call;
  call.url = httpsUrl(exitInfoHost, exitInfoPath);
  auto response = probe->send(ctx, std::move(call));
  if (!response) return base::fail(errors::couldNotStartCore);
  // Closes the body on each later return, including the one for a status other than 200.
  const base::ScopeGuard close([&] { response->body->close(); });
  if (response->status != 200) return base::fail(errors::couldNotStartCore);
  std::string text;
  std::uint8_t chunk[4096];
  while (text.size() < maxExitInfoReply) {
    // The read size shrinks near the cap: with 14000 bytes held, at most 2384 more are requested,
    // so text never exceeds maxExitInfoReply.
    auto n = response->body->read(chunk, std::min(sizeof chunk, maxExitInfoReply - text.size()));
    // A value that is complete before a read error still counts.
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(chunk), *n);
  }
  return parseExitInfo(text);
}

}  // namespace engine
