/*
 * Parses, classifies, masks and prints IP addresses and prefixes, and splits and joins host:port
 * strings. An IPv4 address is stored in the last four of 16 bytes behind the ::ffff: marker, and
 * the bit length of 32 or 128 tells it from an IPv6 address with the same bytes. Most
 * classification tests first unmap such IPv6 addresses, so both forms give the same answer, while
 * prefix matching keeps them apart. Parsing errors wrap a sentinel from ipErrors, so callers test
 * the kind with is() and show the text to people.
 */
#include "base/ip.h"

#include <algorithm>

#include "base/text.h"

namespace base {

namespace {

constexpr std::string_view lowerHex = "0123456789abcdef";

// in is the whole input and at the part where parsing stopped; an empty at is left out of the
// message.
Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + quote(at) + ")";
  return Error::wrap(ipErrors::invalidAddress, std::move(text));
}

// Four decimal octets without leading zeros, written into out[0..3].
Error parseIpv4Fields(std::string_view in, std::string_view s, std::uint8_t* out) {
  int value = 0, digits = 0, field = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0 is refused, so "0" passes and "01" does not.
      if (digits == 1 && value == 0) return addrError(in, "IPv4 field has octet with leading zero");
      value = value * 10 + (c - '0');
      ++digits;
      // Checking after each digit keeps value small: it can reach at most 255 * 10 + 9 = 2559
      // before the return.
      if (value > 255) return addrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Catches a dot at the start, at the end or right after another dot, so each stored field
      // has at least one digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
        return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
      if (field == 3) return addrError(in, "IPv4 address too long");
      out[field++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return addrError(in, "unexpected character", s.substr(i));
    }
  }
  if (field < 3) return addrError(in, "IPv4 address too short");
  // The last octet has no dot after it, so it is stored here and not in the loop.
  out[3] = static_cast<std::uint8_t>(value);
  return {};
}

Result<IpAddr> parseIpv4(std::string_view in) {
  std::array<std::uint8_t, 4> bytes{};
  if (Error e = parseIpv4Fields(in, in, bytes.data())) return fail(e);
  return IpAddr::v4(bytes);
}

Result<IpAddr> parseIpv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The zone is cut off at the first '%' before the address is parsed, so it may itself contain
  // dots or colons.
  if (std::size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return fail(addrError(in, "zone must be a non-empty string"));
  }
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of "::"
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IpAddr::v6(ip, std::string(zone));
  }
  int i = 0;
  // Each round reads one 16-bit group into ip[i] and ip[i + 1]. The groups after "::" are first
  // stored right behind those before it and are moved to the end after the loop.
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      char c = s[off];
      int v;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      else
        break;
      acc = (acc << 4) + std::uint32_t(v);
      if (off > 3)
        return fail(addrError(in, "each colon-separated field must have at most 4 hex digits", s));
    }
    if (off == 0)
      return fail(addrError(in, "each colon-separated field must have at least one digit", s));

    // The digits before the dot were read as hex, but s has not advanced yet, so the IPv4 parser
    // reads them again as decimal.
    if (off < s.size() && s[off] == '.') {  // trailing dotted IPv4
      // Without "::" the dotted part must follow exactly six groups, or 12 bytes. With "::" fewer
      // will do, because the gap fills the rest.
      if (ellipsis < 0 && i != 12)
        return fail(addrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      if (i + 4 > 16)
        return fail(addrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      if (Error e = parseIpv4Fields(in, s, ip.data() + i)) return fail(e);
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return fail(addrError(in, "unexpected character, want colon", s));
    if (s.size() == 1) return fail(addrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    // A second colon in a row marks "::" at the current byte. The text may end right after it, as
    // in "1::".
    if (s[0] == ':') {
      if (ellipsis >= 0) return fail(addrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left over when 16 bytes were filled before the input ended, as with a ninth group.
  if (!s.empty()) return fail(addrError(in, "trailing garbage after address", s));
  if (i < 16) {
    if (ellipsis < 0) return fail(addrError(in, "address string too short"));
    // For "1::2", i is 4 and ellipsis is 2, so n is 12. Bytes 3 and 2 move to 15 and 14, and bytes
    // 2 to 13 become zero. Copying from the back keeps overlapping bytes from being overwritten
    // before they are read.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, std::uint8_t{0});
  } else if (ellipsis >= 0) {
    return fail(addrError(in, "the :: must expand to at least one field of zeros", s));
  }
  return IpAddr::v6(ip, std::string(zone));
}

// Whether the first `bits` bits of a and b agree.
bool sameLeadingBits(const std::uint8_t* a, const std::uint8_t* b, int bits) noexcept {
  int whole = bits / 8;
  for (int i = 0; i < whole; ++i)
    if (a[i] != b[i]) return false;
  int rest = bits % 8;
  // Returning here also avoids reading past the end when bits covers the whole array, as with 128
  // bits and whole = 16.
  if (rest == 0) return true;
  // For 20 bits, whole is 2 and rest is 4, so the mask 0xF0 compares the upper half of the third
  // byte.
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

void appendDecimal(std::string& out, unsigned v) {
  out += std::to_string(v);
}

void appendHex16(std::string& out, unsigned v) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xF;
    // Leading zeros are skipped, but the last digit is written in any case: 0x0DB8 gives "db8" and
    // 0 gives "0".
    if (d != 0 || started || shift == 0) {
      out += lowerHex[d];
      started = true;
    }
  }
}

Error prefixError(std::string_view in, std::string_view msg) {
  return Error::wrap(ipErrors::invalidPrefix,
                     "netip.ParsePrefix(" + quote(in) + "): " + std::string(msg));
}

// The caller picks the sentinel through kind. An empty hostPort leaves only the reason as the
// text.
Error hostPortError(std::string_view hostPort, const Error& kind, std::string_view why) {
  std::string text(why);
  if (!hostPort.empty()) text = "address " + std::string(hostPort) + ": " + text;
  return Error::wrap(kind, std::move(text));
}

}  // namespace

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> bytes) noexcept {
  IpAddr ip;
  ip.bytes_[10] = 0xFF;
  ip.bytes_[11] = 0xFF;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin() + 12);
  ip.bits_ = 32;
  return ip;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> bytes, std::string zone) {
  IpAddr ip;
  ip.bytes_ = bytes;
  ip.bits_ = 128;
  ip.zone_ = std::move(zone);
  return ip;
}

bool IpAddr::is4In6() const noexcept {
  if (!is6()) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

IpAddr IpAddr::withZone(std::string zone) const {
  // Only IPv6 addresses carry a zone; others come back unchanged.
  if (!is6()) return *this;
  IpAddr ip = *this;
  ip.zone_ = std::move(zone);
  return ip;
}

// Turns ::ffff:a.b.c.d into plain IPv4 and drops any zone. Other addresses are returned as they
// are.
IpAddr IpAddr::unmap() const {
  if (!is4In6()) return *this;
  return v4(as4Unchecked());
}

std::array<std::uint8_t, 4> IpAddr::as4Unchecked() const noexcept {
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::array<std::uint8_t, 4> IpAddr::as4() const noexcept {
  if (!is4()) return {};
  return as4Unchecked();
}

std::array<std::uint8_t, 16> IpAddr::as16() const noexcept {
  return bytes_;
}

bool IpAddr::isUnspecified() const noexcept {
  if (is4()) return as4() == std::array<std::uint8_t, 4>{};
  // "::" with a zone does not count as unspecified.
  return is6() && zone_.empty() && bytes_ == std::array<std::uint8_t, 16>{};
}

bool IpAddr::isLoopback() const noexcept {
  IpAddr ip = unmap();
  if (ip.is4()) return ip.bytes_[12] == 127;
  if (!ip.is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (ip.bytes_[i] != 0) return false;
  return ip.bytes_[15] == 1;
}

bool IpAddr::isPrivate() const noexcept {
  IpAddr ip = unmap();
  if (ip.is4()) {
    auto b = ip.as4();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // fc00::/7: clearing the lowest bit makes a first byte of 0xFD match as well.
  return ip.is6() && (ip.bytes_[0] & 0xFE) == 0xFC;
}

bool IpAddr::isLinkLocalUnicast() const noexcept {
  IpAddr ip = unmap();
  if (ip.is4()) return ip.bytes_[12] == 169 && ip.bytes_[13] == 254;
  // fe80::/10: only the top two bits of the second byte count, so fe80 to febf match.
  return ip.is6() && ip.bytes_[0] == 0xFE && (ip.bytes_[1] & 0xC0) == 0x80;
}

bool IpAddr::isLinkLocalMulticast() const noexcept {
  IpAddr ip = unmap();
  if (ip.is4()) return ip.bytes_[12] == 224 && ip.bytes_[13] == 0 && ip.bytes_[14] == 0;
  // The low half of the second byte is the multicast scope, and 2 is link-local; the flags in the
  // upper half are ignored.
  return ip.is6() && ip.bytes_[0] == 0xFF && (ip.bytes_[1] & 0x0F) == 0x02;
}

bool IpAddr::isInterfaceLocalMulticast() const noexcept {
  return is6() && !is4In6() && bytes_[0] == 0xFF && (bytes_[1] & 0x0F) == 0x01;
}

bool IpAddr::isMulticast() const noexcept {
  IpAddr ip = unmap();
  if (ip.is4()) return (ip.bytes_[12] & 0xF0) == 0xE0;
  return ip.is6() && ip.bytes_[0] == 0xFF;
}

bool IpAddr::isGlobalUnicast() const noexcept {
  if (!isValid()) return false;
  IpAddr ip = unmap();
  if (ip.is4()) {
    auto b = ip.as4();
    if (b == std::array<std::uint8_t, 4>{} || b == std::array<std::uint8_t, 4>{255, 255, 255, 255})
      return false;
  } else if (ip.isUnspecified()) {
    return false;
  }
  return !ip.isLoopback() && !ip.isMulticast() && !ip.isLinkLocalUnicast();
}

std::string IpAddr::toString() const {
  if (!isValid()) return "invalid IP";
  std::string out;
  auto appendV4 = [&out](const std::uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      appendDecimal(out, b[i]);
    }
  };
  if (is4()) {
    appendV4(bytes_.data() + 12);
    return out;
  }
  if (is4In6()) {
    out = "::ffff:";
    appendV4(bytes_.data() + 12);
  } else {
    // RFC 5952: the longest run of two or more zero groups (the first of equal runs) is "::".
    auto group = [this](int i) { return unsigned(bytes_[2 * i]) << 8 | bytes_[2 * i + 1]; };
    int zeroStart = -1, zeroEnd = -1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && group(j) == 0) ++j;
      // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 prints as
      // 2001:db8::1:0:0:1.
      if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
        zeroStart = i;
        zeroEnd = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zeroStart) {
        out += "::";
        // Jumps to the first group after the run, which needs no colon of its own because "::"
        // already ends in one. A run that reaches group 8 ends the text.
        i = zeroEnd;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      appendHex16(out, group(i));
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

Result<IpPrefix> IpAddr::prefix(int bits) const {
  if (bits < 0) return fail(Error::wrap(ipErrors::invalidPrefix, "negative Prefix bits"));
  // An invalid address gives an empty prefix as a success, not an error.
  if (!isValid()) return IpPrefix();
  if (bits > bits_)
    return fail(Error::wrap(
        ipErrors::invalidPrefix,
        "prefix length " + std::to_string(bits) + " too large for IPv" + (is4() ? "4" : "6")));
  IpAddr masked = *this;
  masked.zone_.clear();
  // IPv4 bytes start at bit 96, so the 96 bits before them are kept and the mapped marker survives
  // the masking.
  int effective = is4() ? bits + 96 : bits;
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(effective - 8 * i, 0, 8);
    masked.bytes_[i] &= static_cast<std::uint8_t>(0xFF00 >> keep);
  }
  return IpPrefix(masked, bits);
}

std::strong_ordering IpAddr::operator<=>(const IpAddr& other) const noexcept {
  // Comparing the length first sorts IPv4 before IPv6, even before the mapped form with the same
  // bytes.
  if (auto c = bits_ <=> other.bits_; c != 0) return c;
  if (auto c = bytes_ <=> other.bytes_; c != 0) return c;
  return zone_ <=> other.zone_;
}

Result<IpAddr> parseAddr(std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '.':
        return parseIpv4(text);
      case ':':
        return parseIpv6(text);
      case '%':
        return fail(addrError(text, "missing IPv6 address"));
      default:
        break;
    }
  }
  return fail(addrError(text, "unable to parse IP"));
}

IpPrefix::IpPrefix(const IpAddr& addr, int bits) {
  // Bad arguments leave the prefix in its default state; the constructor reports no error.
  if (!addr.isValid() || bits < 0 || bits > addr.bitLen()) return;
  // The zone is dropped, but the host bits stay until masked() clears them.
  addr_ = addr.withZone({});
  bits_ = bits;
}

IpPrefix IpPrefix::masked() const {
  if (!isValid()) return {};
  auto p = addr_.prefix(bits_);
  return p ? *p : IpPrefix();
}

bool IpPrefix::contains(const IpAddr& ip) const noexcept {
  // The lengths must match, so an IPv4 prefix does not contain the mapped IPv6 form of an address.
  // An address with a zone is in no prefix.
  if (!isValid() || !ip.zone().empty() || ip.bitLen() != addr_.bitLen()) return false;
  auto a = ip.as16();
  auto b = addr_.as16();
  int offset = ip.is4() ? 12 : 0;
  return sameLeadingBits(a.data() + offset, b.data() + offset, bits_);
}

bool IpPrefix::overlaps(const IpPrefix& other) const noexcept {
  if (!isValid() || !other.isValid()) return false;
  if (*this == other) return true;
  if (addr_.is4() != other.addr_.is4()) return false;
  int bits = std::min(bits_, other.bits_);
  auto a = addr_.as16();
  auto b = other.addr_.as16();
  int offset = addr_.is4() ? 12 : 0;
  return sameLeadingBits(a.data() + offset, b.data() + offset, bits);
}

std::string IpPrefix::toString() const {
  if (!isValid()) return "invalid Prefix";
  return addr_.toString() + "/" + std::to_string(bits_);
}

Result<IpPrefix> parsePrefix(std::string_view text) {
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail(prefixError(text, "no '/'"));
  auto ip = parseAddr(text.substr(0, slash));
  // Only the text of the address error is carried over, so is() finds invalidPrefix in the result
  // but not invalidAddress.
  if (!ip) return fail(prefixError(text, ip.error().text()));
  if (ip->is6() && !ip->zone().empty())
    return fail(prefixError(text, "IPv6 zones cannot be present in a prefix"));
  std::string_view bitsText = text.substr(slash + 1);
  auto badBits = [&] {
    return fail(prefixError(text, "bad bits after slash: " + quote(bitsText)));
  };
  // A sign or leading zeros are refused, unlike in a plain decimal number.
  if (bitsText.size() > 1 && (bitsText[0] < '1' || bitsText[0] > '9')) return badBits();
  auto bits = parseInt(bitsText);
  if (!bits) return badBits();
  // Checked here because the IpPrefix constructor would silently give an empty prefix.
  if (*bits < 0 || *bits > ip->bitLen())
    return fail(prefixError(text, "prefix length out of range"));
  return IpPrefix(*ip, static_cast<int>(*bits));
}

Result<HostPort> splitHostPort(std::string_view hostPort) {
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos)
    return fail(hostPortError(hostPort, ipErrors::missingPort, "missing port in address"));
  std::string_view host;
  std::size_t noOpenFrom = 0, noCloseFrom = 0;
  // Index 0 exists, since a colon was found. For "[::1]:80", end is 4 and colon is 5, the host is
  // "::1" and the port "80".
  if (hostPort[0] == '[') {
    std::size_t end = hostPort.find(']');
    if (end == std::string_view::npos)
      return fail(hostPortError(hostPort, ipErrors::invalidHostPort, "missing ']' in address"));
    if (end + 1 == hostPort.size())
      return fail(hostPortError(hostPort, ipErrors::missingPort, "missing port in address"));
    if (end + 1 != colon) {
      // Either "]" is not followed by a colon, or by one that is not the last.
      if (hostPort[end + 1] == ':')
        return fail(hostPortError(hostPort, ipErrors::tooManyColons, "too many colons in address"));
      return fail(hostPortError(hostPort, ipErrors::missingPort, "missing port in address"));
    }
    host = hostPort.substr(1, end - 1);
    // The bracket searches below start behind the pair accepted here, so they report only extra
    // brackets, in the host or the port.
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    host = hostPort.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return fail(hostPortError(hostPort, ipErrors::tooManyColons, "too many colons in address"));
  }
  if (hostPort.find('[', noOpenFrom) != std::string_view::npos)
    return fail(hostPortError(hostPort, ipErrors::invalidHostPort, "unexpected '[' in address"));
  if (hostPort.find(']', noCloseFrom) != std::string_view::npos)
    return fail(hostPortError(hostPort, ipErrors::invalidHostPort, "unexpected ']' in address"));
  // The port is not checked: it may be empty or not a number.
  return HostPort{std::string(host), std::string(hostPort.substr(colon + 1))};
}

// Brackets a host that contains a colon, so that splitHostPort can take the result apart again.
// The host must come without brackets, since they would be added a second time.
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace base
