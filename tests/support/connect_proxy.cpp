/*
 * Runs an HTTP proxy on a loopback port, with one acceptor thread and one thread per client. Each
 * client thread reads a request head, parses it, turns its target into a "host:port" key, looks up
 * a local port for that key, records the request and then relays bytes between the two sockets.
 * The remap table and the recorded targets are shared with the test's own threads under one mutex.
 * A wake pipe sits in the polls of the acceptor and the client threads, so a single byte written
 * at stop ends their waits and lets them be joined.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace testsupport {
namespace {

constexpr std::size_t maxHeadSize = 64 * 1024;

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Setting fd to -1 makes a second call do nothing. The listener depends on this: stop() closes it
// and ~Impl runs over it again.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// poll takes an int and reads a negative value as "wait forever", so the duration is held between
// 0 and 2^30 ms, about 12 days.
int pollTimeout(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, 1 << 30));
}

// Waits until fd has `events` or the proxy is woken; false on wake, timeout or error.
bool waitFor(int fd, short events, int wakeFd, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  int n = ::poll(fds, 2, pollTimeout(timeout));
  // A wake wins over data that is ready at the same moment, so a busy connection still stops
  // promptly. An interrupted poll also counts as a failure here.
  if (n <= 0 || fds[1].revents != 0) return false;
  // revents can also hold an error or hang-up that was not asked for. That counts as ready, and
  // the caller's next recv or send then reports what happened.
  return fds[0].revents != 0;
}

// Expects a non-blocking fd: it writes until the socket is full, then waits for room. The timeout
// covers each wait, not the whole transfer, so a slow reader that keeps taking bytes is not cut
// off. Empty data succeeds at once, which lets serve pass on `rest` without checking it.
bool sendAll(int fd, std::string_view data, int wakeFd, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return; without it SIGPIPE would
    // end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, wakeFd, timeout)) return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

struct ParsedHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::optional<ParsedHead> parseHead(std::string_view head) {
  ParsedHead out;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  std::size_t a = line.find(' ');
  std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  out.method = std::string(line.substr(0, a));
  out.target = std::string(line.substr(a + 1, b - a - 1));
  out.version = std::string(line.substr(b + 1));
  if (out.method.empty() || out.target.empty() || !out.version.starts_with("HTTP/")) {
    return std::nullopt;
  }
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(pos, end - pos);
    pos = end + 2;
    // The blank line that closes the head shows up as an empty field.
    if (field.empty()) break;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
  }
  return out;
}

// "host:port" with the host in lower case, port 80 when absent; nullopt when malformed.
std::optional<std::string> normalAuthority(std::string_view authority, bool needPort) {
  std::size_t colon = authority.rfind(':');
  bool bracketed = authority.starts_with('[');
  // In an IPv6 literal such as "[::1]" the last colon lies inside the brackets and belongs to the
  // address, so it must not be taken for the port separator. In "[::1]:443" it comes after the
  // bracket and is.
  if (bracketed && (colon == std::string_view::npos || colon < authority.find(']'))) {
    colon = std::string_view::npos;
  }
  std::string_view host = authority.substr(0, colon);
  std::string port = "80";
  if (colon != std::string_view::npos) {
    port = std::string(authority.substr(colon + 1));
  } else if (needPort) {
    return std::nullopt;
  }
  // The order of these tests matters: std::stoi throws on text that is not a number or is too big,
  // so it only runs once the port is known to be one to five digits.
  if (host.empty() || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return std::nullopt;
  }
  return lowerCase(host) + ":" + port;
}

// The socket connects while still blocking, so success or refusal is known on return. It becomes
// non-blocking only afterwards, as sendAll and relay need. Returns -1 on failure; otherwise the
// caller owns the fd.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

std::string errorAnswer(int status, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

struct ConnectProxy::Impl {
  struct Connection {
    std::thread thread;
    // Set as the thread's last step, so that reap can join it with almost no wait.
    std::atomic<bool> done{false};
  };

  ProxyOptions options;
  int listenFd = -1;
  int wake[2] = {-1, -1};  // written once at stop; stays readable, so every poll sees it
  int port = 0;
  std::thread acceptor;
  bool stopped = false;

  // Guards remap and targets, which client threads and the public methods both use.
  mutable std::mutex mutex;
  std::map<std::string, int> remap;
  std::vector<ProxyTarget> targets;
  // A list, because each thread keeps a reference to its own element, which must stay put while
  // others are added or erased.
  std::list<Connection> connections;  // touched by the acceptor and by stop only

  ~Impl() {
    closeFd(listenFd);
    closeFd(wake[0]);
    closeFd(wake[1]);
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // The one-second limit lets finished threads be reaped even when no new client arrives.
      int n = ::poll(fds, 2, 1000);
      if (fds[1].revents != 0) break;
      // Reaping before the accept frees the places of finished connections before they are counted
      // against maxConnections.
      reap();
      if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (static_cast<int>(connections.size()) >= options.maxConnections) {
        ::close(fd);
        continue;
      }
      Connection& conn = connections.emplace_back();
      conn.thread = std::thread([this, fd, &conn] {
        serve(fd);
        conn.done = true;
      });
    }
  }

  void reap() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Reads up to the end of the request head; `rest` gets what came after it.
  bool readHead(int fd, std::string& head, std::string& rest) {
    std::string data;
    char buf[4096];
    for (;;) {
      // The search covers all data so far, since the blank line may be split between two reads.
      std::size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = data.substr(0, end + 4);
        // A client may send more without waiting, such as the start of a request body. These bytes
        // have left the socket, so serve must pass them on itself.
        rest = data.substr(end + 4);
        return true;
      }
      if (data.size() > maxHeadSize) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        data.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!waitFor(fd, POLLIN, wake[0], options.idleTimeout)) return false;
      } else {
        return false;
      }
    }
  }

  // Owns the client fd and closes it on every path. A head that cannot be parsed gets 400 and is
  // not recorded; a parsed request is recorded even when its target is malformed or out of reach.
  void serve(int client) {
    std::string head, rest;
    if (!readHead(client, head, rest)) {
      ::close(client);
      return;
    }
    std::optional<ParsedHead> req = parseHead(head);
    if (!req) {
      sendAll(client, errorAnswer(400, "Bad Request"), wake[0], options.idleTimeout);
      ::close(client);
      return;
    }

    ProxyTarget rec;
    rec.method = req->method;
    rec.target = req->target;
    for (const auto& [key, value] : req->headers) {
      if (lowerCase(key) == "proxy-authorization") rec.proxyAuthorization = value;
    }

    bool tunnel = req->method == "CONNECT";
    std::optional<std::string> authority;
    std::string path = "/";
    if (tunnel) {
      authority = normalAuthority(req->target, true);
    } else if (lowerCase(req->target.substr(0, 7)) == "http://") {
      std::string_view rest7 = std::string_view(req->target).substr(7);
      std::size_t end = rest7.find_first_of("/?");
      authority = normalAuthority(rest7.substr(0, end), false);
      if (end != std::string_view::npos) {
        path = std::string(rest7.substr(end));
        if (path.front() == '?') path.insert(path.begin(), '/');
      }
    }
    if (authority) rec.authority = *authority;

    int upstreamPort = authority ? lookup(*authority) : -1;
    int upstream = upstreamPort > 0 ? connectLoopback(upstreamPort) : -1;
    rec.reached = upstream >= 0;
    {
      // Recorded before any answer goes out, so a test that has its answer will find the request
      // in targets().
      std::lock_guard lock(mutex);
      targets.push_back(rec);
    }
    if (!authority) {
      sendAll(client, errorAnswer(400, "Bad Request"), wake[0], options.idleTimeout);
      ::close(client);
      return;
    }
    // Covers both a target with no local port and a local port that refused the connection.
    if (upstream < 0) {
      sendAll(client, errorAnswer(502, "Bad Gateway"), wake[0], options.idleTimeout);
      ::close(client);
      return;
    }

    bool ok;
    if (tunnel) {
      // The 200 must reach the client before any tunnelled byte, so it is sent before relay
      // starts.
      ok = sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n", wake[0],
                   options.idleTimeout) &&
           sendAll(upstream, rest, wake[0], options.idleTimeout);
    } else {
      std::string out = req->method + " " + path + " " + req->version + "\r\n";
      for (const auto& [key, value] : req->headers) {
        std::string name = lowerCase(key);
        // These headers concern only the link between client and proxy. The client's own
        // connection wishes must go, since "Connection: close" is added below and relay relies on
        // the server closing to see the end of the answer.
        if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
            name == "keep-alive") {
          continue;
        }
        out += key + ": " + value + "\r\n";
      }
      out += "Connection: close\r\n\r\n";
      out += rest;
      ok = sendAll(upstream, out, wake[0], options.idleTimeout);
    }
    if (ok) relay(client, upstream, tunnel);
    ::close(upstream);
    ::close(client);
  }

  // Expects the form normalAuthority gives, so the port is always there and numeric. The table
  // comes first, so even "localhost:80" can be sent elsewhere; unmapped, "localhost:8080" gives
  // 8080. With -1, serve answers 502.
  int lookup(const std::string& authority) {
    {
      std::lock_guard lock(mutex);
      auto it = remap.find(authority);
      if (it != remap.end()) return it->second;
    }
    std::size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (host == "127.0.0.1" || host == "localhost") return std::stoi(authority.substr(colon + 1));
    return -1;
  }

  // Copies bytes both ways until both sides have finished, either fails, the tunnel idles or
  // the proxy stops. An end of stream from one side is passed on as a half close. A forwarded
  // request (not a tunnel) is over once the server has closed after its answer.
  void relay(int a, int b, bool tunnel) {
    bool open[2] = {true, true};  // a → b, b → a
    int from[2] = {a, b};
    int to[2] = {b, a};
    char buf[16 * 1024];
    while (open[0] || open[1]) {
      // A side that has ended is left out (fd -1), or its hang-up would wake every poll.
      pollfd fds[3] = {
          {open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // The timeout starts afresh on each pass, so traffic in either direction keeps both alive.
      int n = ::poll(fds, 3, pollTimeout(options.idleTimeout));
      if (n <= 0 || fds[2].revents != 0) return;
      for (int side = 0; side < 2; ++side) {
        if (!open[side] || fds[side].revents == 0) continue;
        ssize_t got = ::recv(from[side], buf, sizeof buf, 0);
        if (got > 0) {
          if (!sendAll(to[side], std::string_view(buf, static_cast<std::size_t>(got)), wake[0],
                       options.idleTimeout)) {
            return;
          }
        } else if (got == 0) {
          if (side == 1 && !tunnel) return;
          open[side] = false;
          ::shutdown(to[side], SHUT_WR);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return;
        }
      }
    }
  }
};

ConnectProxy::ConnectProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectProxy::~ConnectProxy() {
  stop();
}

base::Result<std::unique_ptr<ConnectProxy>> ConnectProxy::start(const ProxyOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  for (const auto& [key, port] : options.remap) {
    // Keys are stored in the form lookup asks for: "SVC.test" becomes "svc.test:80". A key that
    // cannot be normalised is kept as given.
    impl->remap[normalAuthority(key, false).value_or(key)] = port;
  }
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
    return base::fail(base::wrapError(std::strerror(errno), errors::proxyStart));
  }
  impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // The port in addr is 0, so the system picks a free one and getsockname reads it back. On
  // failure ~Impl closes whatever was opened; no thread runs yet.
  if (impl->listenFd < 0 ||
      ::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listenFd, 64) != 0 ||
      ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    return base::fail(base::wrapError(
        std::string("listening on 127.0.0.1: ") + std::strerror(errno), errors::proxyStart));
  }
  impl->port = ntohs(addr.sin_port);
  // Moving the unique_ptr below does not move the Impl itself, so this pointer stays valid for the
  // thread.
  Impl* self = impl.get();
  impl->acceptor = std::thread([self] { self->acceptLoop(); });
  return std::unique_ptr<ConnectProxy>(new ConnectProxy(std::move(impl)));
}

void ConnectProxy::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  char byte = 1;
  while (::write(impl_->wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // The acceptor goes first: once it has ended, nobody else adds to or reaps the list, and it can
  // be walked without a lock.
  impl_->acceptor.join();
  for (Impl::Connection& conn : impl_->connections) conn.thread.join();
  impl_->connections.clear();
  closeFd(impl_->listenFd);
}

int ConnectProxy::port() const {
  return impl_->port;
}

void ConnectProxy::setRemap(std::map<std::string, int> remap) {
  std::map<std::string, int> normal;
  // Keys that normalise alike collapse, the last in map order winning: of "SVC.test:80" and
  // "svc.test", the second sets the port.
  for (const auto& [key, port] : remap) normal[normalAuthority(key, false).value_or(key)] = port;
  std::lock_guard lock(impl_->mutex);
  impl_->remap = std::move(normal);
}

void ConnectProxy::addRemap(const std::string& authority, int localPort) {
  std::string key = normalAuthority(authority, false).value_or(authority);
  std::lock_guard lock(impl_->mutex);
  impl_->remap[key] = localPort;
}

std::map<std::string, int> ConnectProxy::remap() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->remap;
}

// Returns a copy, so the caller can walk it while client threads go on recording.
std::vector<ProxyTarget> ConnectProxy::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

void ConnectProxy::clearTargets() {
  std::lock_guard lock(impl_->mutex);
  impl_->targets.clear();
}

}  // namespace testsupport
