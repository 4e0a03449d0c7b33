// Inside the platform library: the blocking lookup each system implements.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace platform {

// getaddrinfo for both address families, one entry per address (stream sockets only).
base::Result<std::vector<base::IpAddr>> lookupHostBlocking(const std::string& host);

}  // namespace platform
