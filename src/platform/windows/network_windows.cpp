// Name lookup, adapters and a free loopback port over Winsock and the IP helper API.
#include "base/win/socket.h"
// Winsock before the IP helper API.
// clang-format off
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/win/error.h"
#include "base/win/wide.h"
#include "platform/network_interfaces.h"
#include "platform/resolver.h"
#include "platform/resolver_system.h"

namespace platform {

namespace {

// Winsock is started once for the whole process and never cleaned up.
base::Error startWinsock() {
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return base::win::systemError("WSAStartup", static_cast<DWORD>(rc));
  return {};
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
    return base::IpAddr::v6(bytes, in6->sin6_scope_id ? std::to_string(in6->sin6_scope_id) : "");
  }
  return {};
}

class WindowsNetworkInterfaces final : public NetworkInterfaces {
 public:
  base::Result<std::vector<NetworkInterface>> list() override {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<std::uint8_t> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the calls: retry a few times with the size asked for.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
      buffer.resize(size);
      rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    std::vector<NetworkInterface> out;
    if (rc == ERROR_NO_DATA) return out;
    if (rc != NO_ERROR) return base::fail(base::win::systemError("GetAdaptersAddresses", rc));
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next)
      out.push_back({a->FriendlyName ? base::win::narrow(a->FriendlyName) : std::string(),
                     a->OperStatus == IfOperStatusUp});
    return out;
  }
};

}  // namespace

base::Result<std::vector<base::IpAddr>> lookupHostBlocking(const std::string& host) {
  if (base::Error e = startWinsock()) return base::fail(e);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  base::win::Scoped<base::win::ClosedBy<ADDRINFOW*, FreeAddrInfoW>> head;
  const int rc = GetAddrInfoW(base::win::widen(host).c_str(), nullptr, &hints, head.put());
  if (rc != 0) {
    base::Error cause = base::win::systemError("lookup " + host, static_cast<DWORD>(rc));
    return base::fail(base::Error::wrap(errors::lookupFailed, cause.text()));
  }
  std::vector<base::IpAddr> out;
  for (const ADDRINFOW* it = head.get(); it; it = it->ai_next)
    if (it->ai_addr) {
      base::IpAddr addr = addressOf(it->ai_addr);
      if (addr.isValid()) out.push_back(std::move(addr));
    }
  if (out.empty())
    return base::fail(base::Error::wrap(errors::lookupFailed, "lookup " + host + ": no address"));
  return out;
}

NetworkInterfaces& systemNetworkInterfaces() {
  static WindowsNetworkInterfaces interfaces;
  return interfaces;
}

base::Result<int> freeLoopbackPort() {
  if (base::Error e = startWinsock()) return base::fail(e);
  const base::win::Socket s(
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s)
    return base::fail(base::win::systemError("socket", static_cast<DWORD>(WSAGetLastError())));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof addr;
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s.get(), 1) != 0 ||
      getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return base::fail(
        base::win::systemError("listen tcp 127.0.0.1:0", static_cast<DWORD>(WSAGetLastError())));
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace platform
