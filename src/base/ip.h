// IP addresses and prefixes of both families, and host:port texts.
//
// Parsing is strict in the manner of Go's net/netip: IPv4 only as four decimal octets without
// leading zeros, IPv6 in any RFC 4291 text form with an optional "%zone"; text output is
// canonical (RFC 5952 for IPv6, "::ffff:1.2.3.4" for IPv4-mapped addresses).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

namespace ipErrors {
inline const Error invalidAddress = Error::make("invalid IP address");
inline const Error invalidPrefix = Error::make("invalid IP prefix");
// Host:port texts.
inline const Error missingPort = Error::make("missing port in address");
inline const Error tooManyColons = Error::make("too many colons in address");
// A stray or missing bracket.
inline const Error invalidHostPort = Error::make("invalid host:port");
}  // namespace ipErrors

class IpPrefix;

// An IPv4 or IPv6 address (with an optional zone), or the invalid empty address.
class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr v4(std::array<std::uint8_t, 4> bytes) noexcept;
  static IpAddr v6(std::array<std::uint8_t, 16> bytes, std::string zone = {});

  bool isValid() const noexcept { return bits_ != 0; }
  bool is4() const noexcept { return bits_ == 32; }
  bool is6() const noexcept { return bits_ == 128; }
  // An IPv6 address in ::ffff:0:0/96.
  bool is4In6() const noexcept;
  // 32, 128, or 0 when invalid.
  int bitLen() const noexcept { return bits_; }
  const std::string& zone() const noexcept { return zone_; }
  // The same address with another zone (empty for none); IPv4 addresses take none.
  IpAddr withZone(std::string zone) const;
  // The IPv4 address of an IPv4-mapped one; any other address unchanged.
  IpAddr unmap() const;

  // IPv4 bytes (zero unless is4()) and the 16 bytes of IPv6 (IPv4 as mapped).
  std::array<std::uint8_t, 4> as4() const noexcept;
  std::array<std::uint8_t, 16> as16() const noexcept;

  // Classification. IPv4-mapped addresses are classified as their IPv4 address, except for
  // isUnspecified, which only holds for 0.0.0.0 and :: without zone.
  bool isUnspecified() const noexcept;
  bool isLoopback() const noexcept;                 // 127.0.0.0/8, ::1
  bool isPrivate() const noexcept;                  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool isLinkLocalUnicast() const noexcept;         // 169.254/16, fe80::/10
  bool isLinkLocalMulticast() const noexcept;       // 224.0.0.0/24, ff02::/16
  bool isInterfaceLocalMulticast() const noexcept;  // ff01::/16
  bool isMulticast() const noexcept;                // 224.0.0.0/4, ff00::/8
  // Any valid address but the unspecified, limited broadcast, loopback, multicast and link-local
  // unicast ones; private addresses count as global unicast.
  bool isGlobalUnicast() const noexcept;

  // Canonical text; "invalid IP" for the empty address.
  std::string toString() const;

  // The prefix of the first `bits` bits, masked, without zone. Fails with
  // ipErrors::invalidPrefix when bits is negative or above bitLen(); an invalid address gives an
  // invalid prefix.
  Result<IpPrefix> prefix(int bits) const;

  // Ordered by family (invalid, IPv4, IPv6), then bytes, then zone.
  std::strong_ordering operator<=>(const IpAddr& other) const noexcept;
  bool operator==(const IpAddr& other) const noexcept = default;

 private:
  std::array<std::uint8_t, 4> as4Unchecked() const noexcept;

  std::array<std::uint8_t, 16> bytes_{};  // IPv4 as ::ffff:a.b.c.d
  int bits_ = 0;
  std::string zone_;
};

// Errors read like `ParseAddr("text"): reason` and wrap ipErrors::invalidAddress.
Result<IpAddr> parseAddr(std::string_view text);

// An address with a prefix length; the address keeps its bits past the length until masked().
class IpPrefix {
 public:
  IpPrefix() = default;
  // Invalid when the address is invalid or bits is outside 0..bitLen(); a zone is dropped.
  IpPrefix(const IpAddr& addr, int bits);

  bool isValid() const noexcept { return bits_ >= 0; }
  const IpAddr& addr() const noexcept { return addr_; }
  int bits() const noexcept { return bits_; }
  // The prefix with the bits past its length cleared.
  IpPrefix masked() const;
  // Whether `ip`, of the same family and without zone, lies in the prefix. An IPv4-mapped IPv6
  // address is not in an IPv4 prefix.
  bool contains(const IpAddr& ip) const noexcept;
  bool overlaps(const IpPrefix& other) const noexcept;
  // A prefix of the full length of its family.
  bool isSingleIp() const noexcept { return isValid() && bits_ != 0 && bits_ == addr_.bitLen(); }
  // "addr/bits"; "invalid Prefix" when not valid.
  std::string toString() const;

  bool operator==(const IpPrefix& other) const noexcept = default;

 private:
  IpAddr addr_;
  int bits_ = -1;
};

// "addr/bits" with a decimal length without sign or leading zeros; IPv6 zones are refused. The
// address is kept as written ("10.1.2.3/8" stays so; see masked()). Errors read like
// `netip.ParsePrefix("text"): reason` and wrap ipErrors::invalidPrefix.
Result<IpPrefix> parsePrefix(std::string_view text);

struct HostPort {
  std::string host;
  std::string port;
  bool operator==(const HostPort&) const = default;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" at the last colon. The host must not
// hold a colon unless it is bracketed; neither part is checked further (both may be empty).
// Errors read like `address text: reason` and wrap ipErrors::missingPort,
// ipErrors::tooManyColons or ipErrors::invalidHostPort.
Result<HostPort> splitHostPort(std::string_view hostPort);
// "host:port", or "[host]:port" when the host holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace base
