// The resolver port: the system's own name lookup (getaddrinfo), under a context.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"

namespace platform {

namespace errors {
// The name has no address, or the lookup failed (the error's text tells how).
inline const base::Error lookupFailed = base::Error::make("host lookup failed");
}  // namespace errors

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The IPv4 and IPv6 addresses of `host` in the order the system gives them. When the context
  // ends first its error is returned; the lookup itself may go on in the background, since
  // getaddrinfo cannot be interrupted.
  virtual base::Result<std::vector<base::IpAddr>> lookupHost(const base::Context& ctx,
                                                             const std::string& host) = 0;
};

// The operating system's resolver, alive for the whole process.
Resolver& systemResolver();

}  // namespace platform
