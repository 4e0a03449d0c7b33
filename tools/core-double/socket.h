// Plain TCP sockets for the mixed port and the tests that drive it: POSIX natively, Winsock on
// Windows, both in socket.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"

namespace coredouble {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
inline constexpr NativeSocket invalidSocket = ~NativeSocket(0);
#else
using NativeSocket = int;
inline constexpr NativeSocket invalidSocket = -1;
#endif

// Starts Winsock; natively it keeps a write to a closed peer from raising SIGPIPE.
base::Error initSockets();

struct Endpoint {
  base::IpAddr ip;
  std::uint16_t port = 0;
};

// One connected or listening socket, closed on destruction. Move-only.
class Socket {
 public:
  Socket() noexcept = default;
  explicit Socket(NativeSocket s) noexcept : s_(s) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : s_(other.s_) { other.s_ = invalidSocket; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const noexcept { return s_ != invalidSocket; }
  NativeSocket native() const noexcept { return s_; }

  base::Error sendAll(std::string_view data);
  // Up to n bytes; 0 at the end of the stream.
  base::Result<std::size_t> receive(char* out, std::size_t n);
  // Whether bytes or the end of the stream can be read within `wait`.
  bool readable(std::chrono::milliseconds wait) const;
  // The peer reads the end of the stream; reading goes on.
  void shutdownSend() noexcept;
  // Each write leaves at once (TCP_NODELAY). Otherwise a short write that follows another one
  // waits for the peer's acknowledgement of the first, which the peer delays by 40 ms or more
  // while it has nothing to send: a reply in two writes would stall by that much.
  void setNoDelay() noexcept;
  void close() noexcept;

  Endpoint local() const;
  Endpoint peer() const;

 private:
  NativeSocket s_ = invalidSocket;
};

// A listener on 127.0.0.1:port (0 for a free port). A port that another socket holds fails,
// as the real core fails to start.
base::Result<Socket> listenLoopback(std::uint16_t port);
base::Result<Socket> acceptOn(const Socket& listener);
base::Result<Socket> connectTo(const base::IpAddr& ip, std::uint16_t port,
                               std::chrono::milliseconds timeout);
// Which of two sockets can be read within `wait`: bit 0 for a, bit 1 for b.
base::Result<int> waitReadable(const Socket& a, const Socket& b, std::chrono::milliseconds wait);
// The first IPv4 address of a host name from the system resolver.
base::Result<base::IpAddr> resolveIpv4(const std::string& host);
// Options for a listening socket so that a port in use fails to bind: SO_EXCLUSIVEADDRUSE on
// Windows (where SO_REUSEADDR would let a second listener share the port), SO_REUSEADDR
// natively (which still refuses a port with a live listener).
void setListenOptions(NativeSocket s) noexcept;

}  // namespace coredouble
