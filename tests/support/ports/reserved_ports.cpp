/*
 * Each reservation is a bound TCP socket kept in held_, and closing the socket is what frees its
 * port. take opens and binds one, by a random number under Windows and by the system's choice
 * elsewhere, and records it; release closes them all. The mutex guards held_ alone, so several
 * threads can be binding at once.
 */
#include "support/ports/reserved_ports.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/crypto.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testsupport {

namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr Native invalid = INVALID_SOCKET;

// Ports outside the ranges from which the system numbers listeners on port 0 and the local
// ends of connections (49152 up under Windows, 32768 to 60999 under the Linux that Wine runs
// on): once a reservation ends, only a port picked by number can land on it. Bound without
// SO_REUSEADDR, so that no two reservations share one.
constexpr int firstPort = 20000;
// Exclusive: the highest port tried is 32767.
constexpr int endPort = 32768;
constexpr int attempts = 200;

base::Error socketsReady() {
  // The static is initialised once even when threads race here, and its result is kept, so a
  // failed start is reported again to each later caller.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return base::newError("WSAStartup failed: " + std::to_string(started));
  return {};
}

std::string lastError() {
  return "error " + std::to_string(WSAGetLastError());
}

void closeNative(Native s) {
  closesocket(s);
}
#else
using Native = int;
constexpr Native invalid = -1;

std::string lastError() {
  return std::strerror(errno);
}

void closeNative(Native s) {
  ::close(s);
}
#endif

}  // namespace

ReservedPorts::~ReservedPorts() {
  release();
}

#ifdef _WIN32
base::Result<int> ReservedPorts::take() {
  if (base::Error e = socketsReady()) return base::fail(e);
  for (int i = 0; i < attempts; ++i) {
    std::uint8_t random[2];
    if (base::Error e = base::randomBytes(random)) return base::fail(e);
    // Two bytes give 0 to 65535, folded into the 12768 ports of the range: 0x80 0x00 is 32768, the
    // remainder is 7232, and the port is 27232.
    const int port = firstPort + (random[0] << 8 | random[1]) % (endPort - firstPort);
    Native s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == invalid) return base::fail(base::newError("socket: " + lastError()));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      std::lock_guard lock(mu_);
      held_.push_back(static_cast<std::uintptr_t>(s));
      return port;
    }
    // Read before the socket is closed, because closesocket can replace the thread's last error.
    const int code = WSAGetLastError();
    closeNative(s);
    // Taken by another socket: the next number.
    if (code != WSAEADDRINUSE && code != WSAEACCES)
      return base::fail(base::newError("reserving loopback port " + std::to_string(port) +
                                       ": error " + std::to_string(code)));
  }
  return base::fail(base::newError("no loopback port to reserve"));
}
#else
base::Result<int> ReservedPorts::take() {
  // SOCK_CLOEXEC keeps the socket out of programs that a test executes; a copy there would hold
  // the port past release.
  Native s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s == invalid) return base::fail(base::newError("socket: " + lastError()));
  const int yes = 1;
  const char* on = reinterpret_cast<const char*>(&yes);
  // The zeroed sin_port makes bind choose a free port, and getsockname then writes that number
  // back into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Bound, never listening: see the header.
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, on, sizeof yes) != 0 ||
      ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The text is built before the close, which may change errno.
    base::Error e = base::newError("reserving a loopback port: " + lastError());
    closeNative(s);
    return base::fail(e);
  }
  std::lock_guard lock(mu_);
  held_.push_back(static_cast<std::uintptr_t>(s));
  return static_cast<int>(ntohs(address.sin_port));
}
#endif

void ReservedPorts::handOver() {
#ifdef _WIN32
  release();
#endif
}

// Clearing the list makes a repeated call harmless, as when the destructor follows handOver. A
// number closed twice could by then belong to another socket.
void ReservedPorts::release() {
  std::lock_guard lock(mu_);
  for (std::uintptr_t s : held_) closeNative(static_cast<Native>(s));
  held_.clear();
}

}  // namespace testsupport
