// Loopback ports for the listeners that a test has another process open (the stand-in core's
// controller and mixed ports above all), and ports that must stay closed, held so that no
// other process on the machine gets them in the meantime.
//
// A port that was free a moment ago and then released (platform::freeLoopbackPort, as the
// client picks the core's ports) is free later only by luck: tests run side by side, and every
// listener on port 0 and every outgoing connection on the machine may be given that number
// before the core binds it.
//
// Natively a reservation is a socket bound to a port the system chose, with SO_REUSEADDR and
// not listening. The system then hands the port to no one else, neither to a listener on port
// 0 nor as the local port of a connection, and a connection to it is refused; a listener that
// binds it by number with SO_REUSEADDR, as the stand-in core does, still gets it.
//
// Under Windows a bound socket keeps off even a listener with SO_EXCLUSIVEADDRUSE, which the
// stand-in sets there, so handOver ends the reservations right before the process that binds
// the ports runs (as a suspended core is resumed). The ports lie outside the ranges the system
// numbers listeners and connections from, so that none is given away meanwhile.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace testsupport {

class ReservedPorts {
 public:
  ReservedPorts() = default;
  ~ReservedPorts();
  ReservedPorts(const ReservedPorts&) = delete;
  ReservedPorts& operator=(const ReservedPorts&) = delete;

  // A loopback port that no other reservation and no other socket holds, kept until handOver
  // or the destructor. Safe from any thread.
  base::Result<int> take();
  // Called right before the process that binds the taken ports starts: under Windows the
  // reservations end here, natively they are kept (the listener binds beside them).
  void handOver();
  // Ends every reservation.
  void release();

 private:
  std::mutex mu_;
  std::vector<std::uintptr_t> held_;  // sockets (a descriptor natively)
};

}  // namespace testsupport
