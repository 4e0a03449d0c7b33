// The controller: the core's REST API on 127.0.0.1 over cpp-httplib, with Bearer
// authentication, carrying the replies of Core and ConnectionTable and streaming the log.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "core-double/connections.h"
#include "core-double/core.h"
#include "core-double/log_hub.h"

namespace coredouble {

class Controller {
 public:
  Controller(Core& core, ConnectionTable& connections, LogHub& log);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  base::Error bind(std::uint16_t port);
  // Serves for as long as the process runs; an error when the server could not run.
  base::Error run();

  // Open /logs streams and other requests served at once.
  static constexpr std::size_t threads = 32;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace coredouble
