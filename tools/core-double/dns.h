// Host name look-ups of the connections the stand-in carries, logged in the core's DNS
// formats and cached for a minute. Names that the remap table sends to a local port resolve to
// 127.0.0.1 without asking the system, so tests never depend on outside DNS.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/ip.h"
#include "core-double/config.h"
#include "core-double/log_hub.h"

namespace coredouble {

class Resolver {
 public:
  Resolver(LogHub& log, base::Clock& clock);

  // The IPv4 address of a host name (an address text is returned as it is, without a look-up).
  base::Result<base::IpAddr> resolve(const std::string& host, const RemapTable& remap);

  static constexpr std::chrono::seconds cacheTime{60};

 private:
  struct Cached {
    base::IpAddr ip;
    base::TimePoint expiry;
  };
  LogHub& log_;
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Cached> cache_;
};

}  // namespace coredouble
