/*
 * Resolves a host by trying an address literal, the cache, the remap table and the system in that
 * order, logging each step after the literal.
 */
#include "core-double/dns.h"

#include "core-double/socket.h"
#include "core-double/util.h"

namespace coredouble {
namespace {

// Keys are "host:port" in sorted order, so the first key not below "a.test:" is the one to check
// for that prefix. The colon keeps "a.test" from matching "a.test2:443".
bool remapped(const std::string& host, const RemapTable& remap) {
  auto it = remap.lower_bound(host + ":");
  return it != remap.end() && it->first.starts_with(host + ":");
}

}  // namespace

Resolver::Resolver(LogHub& log, base::Clock& clock) : log_(log), clock_(clock) {}

base::Result<base::IpAddr> Resolver::resolve(const std::string& host, const RemapTable& remap) {
  if (auto literal = base::parseAddr(host)) return literal->withZone("");
  base::TimePoint now = clock_.now();
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(host);
    if (it != cache_.end() && it->second.expiry > now) {
      auto left =
          std::chrono::duration_cast<std::chrono::system_clock::duration>(it->second.expiry - now);
      log_.publish(LogLevel::debug, "[DNS] cache hit " + host + " --> [" +
                                        it->second.ip.toString() + "] A, expire at " +
                                        dateTime(wallNow() + left));
      return it->second.ip;
    }
  }
  // The lock is not held during the lookup, so two callers may resolve the same host at once; the
  // later one overwrites the entry.
  log_.publish(LogLevel::debug, "[DNS] resolve " + host + " A");
  base::IpAddr ip;
  std::string from;
  if (remapped(host, remap)) {
    ip = base::IpAddr::v4({127, 0, 0, 1});
    from = "x-double-remap";
  } else {
    auto found = resolveIpv4(host);
    if (!found) {
      log_.publish(LogLevel::debug, "[DNS] resolve " + host + " error: " + found.error().text());
      return base::fail(found.error());
    }
    ip = *found;
    from = "system";
  }
  log_.publish(LogLevel::debug, "[DNS] " + host + " --> [" + ip.toString() + "] A from " + from);
  std::lock_guard lock(mu_);
  // Failures return earlier and are not cached.
  cache_[host] = {ip, now + cacheTime};
  return ip;
}

}  // namespace coredouble
