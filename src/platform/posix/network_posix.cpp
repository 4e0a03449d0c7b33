// Name lookup, interfaces and a free loopback port over the POSIX socket calls (native builds).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/network_interfaces.h"
#include "platform/resolver.h"
#include "platform/resolver_system.h"

namespace platform {

namespace {

base::Error errnoError(std::string_view op, int code) {
  return base::newError(std::string(op) + ": " + std::strerror(code));
}

base::IpAddr addressOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &in->sin_addr, 4);
    return base::IpAddr::v4(bytes);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    std::string zone;
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      zone = if_indextoname(in6->sin6_scope_id, name) ? name : std::to_string(in6->sin6_scope_id);
    }
    return base::IpAddr::v6(bytes, std::move(zone));
  }
  return {};
}

class PosixNetworkInterfaces final : public NetworkInterfaces {
 public:
  base::Result<std::vector<NetworkInterface>> list() override {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return base::fail(errnoError("getifaddrs", errno));
    // getifaddrs gives one entry per address (and one for the link): keep each name once.
    std::vector<NetworkInterface> out;
    for (const ifaddrs* it = head; it; it = it->ifa_next) {
      if (!it->ifa_name) continue;
      bool seen = false;
      for (const NetworkInterface& known : out) seen = seen || known.name == it->ifa_name;
      if (!seen) out.push_back({it->ifa_name, (it->ifa_flags & IFF_UP) != 0});
    }
    freeifaddrs(head);
    return out;
  }
};

}  // namespace

base::Result<std::vector<base::IpAddr>> lookupHostBlocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* head = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &head);
  if (rc != 0) {
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return base::fail(base::Error::wrap(errors::lookupFailed, "lookup " + host + ": " + why));
  }
  std::vector<base::IpAddr> out;
  for (const addrinfo* it = head; it; it = it->ai_next)
    if (it->ai_addr) {
      base::IpAddr addr = addressOf(it->ai_addr);
      if (addr.isValid()) out.push_back(std::move(addr));
    }
  freeaddrinfo(head);
  if (out.empty())
    return base::fail(base::Error::wrap(errors::lookupFailed, "lookup " + host + ": no address"));
  return out;
}

NetworkInterfaces& systemNetworkInterfaces() {
  static PosixNetworkInterfaces interfaces;
  return interfaces;
}

base::Result<int> freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(errnoError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  base::Error failure;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    failure = errnoError("listen tcp 127.0.0.1:0", errno);
  else if (listen(fd, 1) != 0)
    failure = errnoError("listen tcp 127.0.0.1:0", errno);
  else if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    failure = errnoError("getsockname", errno);
  ::close(fd);
  if (failure) return base::fail(failure);
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace platform
