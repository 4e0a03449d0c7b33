// The mixed port: an HTTP proxy on 127.0.0.1 for absolute-URI requests and CONNECT tunnels,
// carried over direct connections (the remap table sends "host:port" to a loopback port), each
// one tracked in the connection table and logged as the core logs it.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "core-double/connections.h"
#include "core-double/core.h"
#include "core-double/dns.h"
#include "core-double/log_hub.h"
#include "core-double/socket.h"

namespace coredouble {

class MixedPort {
 public:
  MixedPort(Core& core, ConnectionTable& connections, Resolver& resolver, LogHub& log);

  base::Error bind(std::uint16_t port);
  // Accepts on a background thread and carries each connection on its own thread, for as long
  // as the process runs; the objects given to the constructor must live as long.
  void run();

  // How long a client may take to send its request head, and a dial to complete.
  static constexpr std::chrono::seconds headLimit{30};
  static constexpr std::chrono::seconds dialLimit{10};
  // The relay looks at a DELETE of its connection this often.
  static constexpr std::chrono::milliseconds pollInterval{100};

 private:
  void serve(Socket client);

  Core& core_;
  ConnectionTable& connections_;
  Resolver& resolver_;
  LogHub& log_;
  Socket listener_;
  std::uint16_t port_ = 0;
};

}  // namespace coredouble
