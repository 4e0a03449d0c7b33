/*
 * Wraps IPv4 TCP sockets of Windows and POSIX behind one set of calls. Each platform branch
 * supplies the same helpers for error texts, blocking mode and waiting, and the shared code below
 * builds on them. initSockets has to run before the rest. Failures come back as error values whose
 * text is made from the system's code. Callers get blocking sockets: only connectTo switches to
 * non-blocking mode, for the length of the dial.
 */
#include "core-double/socket.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace coredouble {
namespace {

#ifdef _WIN32
using SockLen = int;

int lastErrorCode() {
  return WSAGetLastError();
}

std::string errorText(int code) {
  switch (code) {
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAETIMEDOUT:
      return "i/o timeout";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAEACCES:
      return "permission denied";
    case WSAEHOSTUNREACH:
      return "no route to host";
    case WSAENETUNREACH:
      return "network is unreachable";
    default:
      // Codes without a text of their own keep their number, so 10004 reads "winsock error 10004".
      return "winsock error " + std::to_string(code);
  }
}

void closeNative(NativeSocket s) {
  ::closesocket(static_cast<SOCKET>(s));
}

bool setBlocking(NativeSocket s, bool blocking) {
  u_long mode = blocking ? 0 : 1;
  return ::ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &mode) == 0;
}

bool inProgress(int code) {
  // Winsock reports a connect under way as "would block", where POSIX uses EINPROGRESS.
  return code == WSAEWOULDBLOCK;
}

// Winsock's select takes socket handles, not descriptors; the first argument is ignored.
int waitFor(NativeSocket a, NativeSocket b, bool write, std::chrono::milliseconds wait,
            int& ready) {
  fd_set set, failed;
  FD_ZERO(&set);
  FD_ZERO(&failed);
  for (NativeSocket s : {a, b}) {
    // An invalid handle is left out of the sets, so callers can wait for a single socket.
    if (s == invalidSocket) continue;
    FD_SET(s, &set);
    // Winsock reports a failed non-blocking connect in the exception set, not the write set;
    // without it a refused dial would wait out its whole timeout.
    FD_SET(s, &failed);
  }
  // 1500 ms becomes 1 s and 500000 microseconds.
  timeval tv{static_cast<long>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000};
  int n = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &failed, &tv);
  if (n < 0) return n;
  ready = 0;
  if (a != invalidSocket && (FD_ISSET(a, &set) || FD_ISSET(a, &failed))) ready |= 1;
  if (b != invalidSocket && (FD_ISSET(b, &set) || FD_ISSET(b, &failed))) ready |= 2;
  return n;
}

NativeSocket newTcpSocket() {
  // The flag keeps child processes from inheriting the handle, which could hold the connection
  // open after this process closes it.
  SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? invalidSocket : static_cast<NativeSocket>(s);
}
#else
using SockLen = socklen_t;

int lastErrorCode() {
  return errno;
}

std::string errorText(int code) {
  return std::strerror(code);
}

void closeNative(NativeSocket s) {
  ::close(s);
}

bool setBlocking(NativeSocket s, bool blocking) {
  // The current flags are read first so that only O_NONBLOCK changes.
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(s, F_SETFL, flags) == 0;
}

bool inProgress(int code) {
  return code == EINPROGRESS;
}

int waitFor(NativeSocket a, NativeSocket b, bool write, std::chrono::milliseconds wait,
            int& ready) {
  short events = write ? POLLOUT : POLLIN;
  // poll skips negative descriptors, which leaves out an invalid socket in either place.
  pollfd fds[2] = {{a, events, 0}, {b, events, 0}};
  // poll takes an int and reads a negative timeout as "wait for ever", so negative waits become 0
  // and very long ones INT_MAX.
  int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, INT_MAX));
  int n;
  do {
    n = ::poll(fds, 2, timeout);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  // Errors and hang-ups are reported unasked and count as ready too, so the caller's next
  // operation meets the failure instead of waiting on.
  ready = (fds[0].revents ? 1 : 0) | (fds[1].revents ? 2 : 0);
  return n;
}

NativeSocket newTcpSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
#endif

// The default code is read anew at each call, so call this straight after the failed operation,
// before another one replaces the code.
base::Error socketError(const std::string& what, int code = lastErrorCode()) {
  return base::newError(what + ": " + errorText(code));
}

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Endpoint endpointOf(const sockaddr_in& address) {
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &address.sin_addr, 4);
  return {base::IpAddr::v4(bytes), ntohs(address.sin_port)};
}

}  // namespace

base::Error initSockets() {
#ifdef _WIN32
  WSADATA data;
  // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on before it has
  // succeeded.
  if (int code = ::WSAStartup(MAKEWORD(2, 2), &data)) return socketError("WSAStartup", code);
#else
  // Writing to a connection the peer has closed would otherwise end the process; with the signal
  // ignored the write fails with an error.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  return {};
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before the new one is taken, and the source is left
    // invalid, so only one object closes each handle. The self-test keeps an object from closing
    // its own.
    close();
    s_ = other.s_;
    other.s_ = invalidSocket;
  }
  return *this;
}

void Socket::close() noexcept {
  if (valid()) closeNative(s_);
  // Marking the socket invalid makes a second close harmless; the system may already have reused
  // the number for another socket.
  s_ = invalidSocket;
}

void Socket::shutdownSend() noexcept {
#ifdef _WIN32
  // Ends only the sending direction; receive goes on working until the peer ends its own.
  if (valid()) ::shutdown(static_cast<SOCKET>(s_), SD_SEND);
#else
  if (valid()) ::shutdown(s_, SHUT_WR);
#endif
}

base::Error Socket::sendAll(std::string_view data) {
  while (!data.empty()) {
    // At most 1 MiB per call keeps the length within the int that Winsock takes. A call may send
    // less, so the loop goes on with what is left: 3 MiB takes at least three calls.
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
#ifdef _WIN32
    int n = ::send(static_cast<SOCKET>(s_), data.data(), chunk, 0);
#else
    ssize_t n = ::send(s_, data.data(), static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
#endif
    // Some of the data may already have been sent when this fails; the error does not say how
    // much.
    if (n <= 0) return socketError("write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::size_t> Socket::receive(char* out, std::size_t n) {
  int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
  for (;;) {
#ifdef _WIN32
    int got = ::recv(static_cast<SOCKET>(s_), out, chunk, 0);
#else
    ssize_t got = ::recv(s_, out, static_cast<std::size_t>(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
#endif
    if (got < 0) return base::fail(socketError("read"));
    // Zero means that the peer has ended its side. It is a normal value, so callers test for it
    // apart from errors.
    return static_cast<std::size_t>(got);
  }
}

bool Socket::readable(std::chrono::milliseconds wait) const {
  int ready = 0;
  // An ended or failed stream counts as readable too; only the receive that follows tells it from
  // data.
  return waitFor(s_, invalidSocket, false, wait, ready) > 0 && (ready & 1);
}

void Socket::setNoDelay() noexcept {
  if (!valid()) return;
  int yes = 1;
#ifdef _WIN32
  ::setsockopt(static_cast<SOCKET>(s_), IPPROTO_TCP, TCP_NODELAY,
               reinterpret_cast<const char*>(&yes), sizeof yes);
#else
  ::setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
#endif
}

Endpoint Socket::local() const {
  sockaddr_in address{};
  SockLen size = sizeof address;
  // On failure the caller gets a default Endpoint, not an error.
  if (::getsockname(s_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  return endpointOf(address);
}

Endpoint Socket::peer() const {
  sockaddr_in address{};
  SockLen size = sizeof address;
  if (::getpeername(s_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  return endpointOf(address);
}

void setListenOptions(NativeSocket s) noexcept {
  // On Windows SO_REUSEADDR could let two sockets share a port, so exclusive use is asked for. On
  // POSIX it only lets a restart bind the port while old connections are still in TIME_WAIT.
  int yes = 1;
#ifdef _WIN32
  ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&yes), sizeof yes);
#else
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

base::Result<Socket> listenLoopback(std::uint16_t port) {
  Socket s(newTcpSocket());
  if (!s.valid()) return base::fail(socketError("socket"));
  setListenOptions(s.native());
  sockaddr_in address = loopbackAddress(port);
  std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
  if (::bind(s.native(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return base::fail(socketError(where + ": bind"));
  if (::listen(s.native(), 64) != 0) return base::fail(socketError(where));
  return s;
}

base::Result<Socket> acceptOn(const Socket& listener) {
  for (;;) {
#ifdef _WIN32
    SOCKET s = ::accept(static_cast<SOCKET>(listener.native()), nullptr, nullptr);
    if (s == INVALID_SOCKET) return base::fail(socketError("accept"));
    // Keep accepted sockets out of child processes, as every other socket here.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return Socket(static_cast<NativeSocket>(s));
#else
    int s = ::accept4(listener.native(), nullptr, nullptr, SOCK_CLOEXEC);
    // A signal or a client that gave up before being accepted is no fault of the listener, so the
    // next client is awaited.
    if (s < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    if (s < 0) return base::fail(socketError("accept"));
    return Socket(s);
#endif
  }
}

base::Result<Socket> connectTo(const base::IpAddr& ip, std::uint16_t port,
                               std::chrono::milliseconds timeout) {
  std::string where = "dial tcp " + base::joinHostPort(ip.toString(), std::to_string(port));
  if (!ip.unmap().is4()) return base::fail(base::newError(where + ": only IPv4 is carried"));
  Socket s(newTcpSocket());
  if (!s.valid()) return base::fail(socketError("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  auto bytes = ip.unmap().as4();
  std::memcpy(&address.sin_addr, bytes.data(), 4);
  // A blocking connect would wait as long as the system likes; non-blocking mode puts the caller's
  // timeout in force.
  if (!setBlocking(s.native(), false)) return base::fail(socketError(where));
  // A connect that succeeds at once skips the wait.
  if (::connect(s.native(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int code = lastErrorCode();
    if (!inProgress(code)) return base::fail(socketError(where, code));
    int ready = 0;
    int n = waitFor(s.native(), invalidSocket, true, timeout, ready);
    if (n < 0) return base::fail(socketError(where));
    if (n == 0) return base::fail(base::newError(where + ": i/o timeout"));
    // Ready only means that the attempt is over. SO_ERROR holds the outcome: 0 for connected, else
    // the code, such as a refusal.
    int failure = 0;
    SockLen size = sizeof failure;
    ::getsockopt(s.native(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size);
    if (failure != 0) return base::fail(socketError(where, failure));
  }
  // Back to blocking, because sendAll and receive would report a "would block" result as a
  // failure.
  if (!setBlocking(s.native(), true)) return base::fail(socketError(where));
  return s;
}

base::Result<int> waitReadable(const Socket& a, const Socket& b, std::chrono::milliseconds wait) {
  int ready = 0;
  if (waitFor(a.native(), b.native(), false, wait, ready) < 0)
    return base::fail(socketError("wait"));
  // Bit 1 stands for a and bit 2 for b; 0 means that the wait ran out, which is not an error.
  return ready;
}

base::Result<base::IpAddr> resolveIpv4(const std::string& host) {
  addrinfo hints{};
  // Asks for IPv4 only, which both the sockaddr_in cast below and connectTo rely on.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); code != 0 || !found) {
#ifdef _WIN32
    (void)code;
    return base::fail(base::newError("lookup " + host + ": no such host"));
#else
    return base::fail(base::newError("lookup " + host + ": " +
                                     (code == EAI_NONAME ? "no such host" : ::gai_strerror(code))));
#endif
  }
  // The first address found is used, and it is copied out before the list is freed.
  Endpoint endpoint = endpointOf(*reinterpret_cast<const sockaddr_in*>(found->ai_addr));
  ::freeaddrinfo(found);
  return endpoint.ip;
}

}  // namespace coredouble
