/*
 * Parses the status ranges a delay test accepts and times one HEAD request against them. An empty
 * list of ranges accepts every status, and each failure of the measurement, whether a timeout, no
 * response or an unexpected status, comes back as the same nullopt.
 */
#include "core-double/delay.h"

#include <algorithm>

#include "base/clock.h"
#include "base/context.h"
#include "base/text.h"
#include "net/http.h"

namespace coredouble {

// "200/300-399" becomes the pairs (200, 200) and (300, 399). One bad piece, such as the reversed
// "299-200", fails the whole text.
base::Result<StatusRanges> StatusRanges::parse(std::string_view text) {
  StatusRanges out;
  if (base::trimSpace(text).empty()) return out;
  for (std::string_view piece : base::split(text, "/")) {
    auto [low, high, range] = base::cut(base::trimSpace(piece), "-");
    auto from = base::parseUint(base::trimSpace(low), 16);
    auto to = range ? base::parseUint(base::trimSpace(high), 16) : from;
    if (!from) return base::fail(from.error());
    if (!to) return base::fail(to.error());
    if (*from > *to)
      return base::fail(base::newError("status range " + base::quote(piece) + " is reversed"));
    out.ranges_.emplace_back(static_cast<int>(*from), static_cast<int>(*to));
  }
  return out;
}

bool StatusRanges::accepts(int status) const noexcept {
  if (ranges_.empty()) return true;
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const auto& r) { return status >= r.first && status <= r.second; });
}

std::optional<int> measureDelay(const std::string& url, std::chrono::milliseconds timeout,
                                const StatusRanges& expected, const RemapTable& remap,
                                const std::string& caFile) {
  net::ClientOptions options{.proxy = net::ProxyMode::none, .keepAlive = false};
  options.testCaFile = caFile;
  for (const auto& [hostPort, port] : remap)
    options.testConnectTo.push_back(hostPort + ":127.0.0.1:" + std::to_string(port));
  // A new client per call, without keep-alive, so the time includes connecting.
  auto client = net::newClient(std::move(options));
  base::Clock& clock = base::realClock();
  auto deadline = base::Context::withTimeout(base::Context::background(), clock, timeout);
  net::Request request;
  request.method = "HEAD";
  request.url = url;
  base::TimePoint start = clock.now();
  auto response = client->send(deadline.ctx, std::move(request));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  deadline.cancel();
  if (!response) return std::nullopt;
  response->body->close();
  if (!expected.accepts(response->status)) return std::nullopt;
  // A reply within the first millisecond counts as 1, because the histories use 0 for a failed
  // test.
  return std::max<int>(1, static_cast<int>(elapsed.count()));
}

}  // namespace coredouble
