// The network interface port: which interfaces exist and whether they are up, and a free
// loopback port.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

struct NetworkInterface {
  // The name the user sees: the adapter's friendly name on Windows, the interface name natively.
  std::string name;
  // Windows: operational status up (IfOperStatusUp); natively: IFF_UP.
  bool up = false;

  bool operator==(const NetworkInterface&) const = default;
};

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  // GetAdaptersAddresses on Windows, getifaddrs natively.
  virtual base::Result<std::vector<NetworkInterface>> list() = 0;
};

// The operating system's implementation, alive for the whole process.
NetworkInterfaces& systemNetworkInterfaces();

// Opens a TCP listener on 127.0.0.1 port 0, reads the port the system assigned and closes the
// listener again; nothing holds the port afterwards.
base::Result<int> freeLoopbackPort();

}  // namespace platform
