/*
 * Formats wall-clock times as UTC text and builds random UUIDs. Both time formatters floor the
 * time to whole seconds and share one calendar conversion; rfc3339 then adds the fraction. No
 * state is kept between calls.
 */
#include "core-double/util.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/crypto.h"
#include "base/text.h"

namespace coredouble {
namespace {

std::tm utcParts(std::time_t seconds) {
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
  return parts;
}

}  // namespace

std::string rfc3339(WallTime t) {
  auto since = t.time_since_epoch();
  // Flooring, unlike a truncating cast, keeps the remainder non-negative before 1970: -0.25 s
  // becomes second -1 plus 750000000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  std::tm parts = utcParts(static_cast<std::time_t>(seconds.count()));
  char text[96];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                        parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::string out(text, static_cast<std::size_t>(n));
  // 123 ms prints as ".123000000" and trims to ".123". The check for a nonzero value guarantees a
  // digit at which the trimming stops.
  if (nanos > 0) {
    std::snprintf(text, sizeof text, ".%09lld", static_cast<long long>(nanos));
    std::string fraction = text;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out + "Z";
}

std::string dateTime(WallTime t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  std::tm parts = utcParts(static_cast<std::time_t>(seconds.count()));
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

base::Result<std::string> newUuid() {
  std::array<std::uint8_t, 16> bytes{};
  if (base::Error e = base::randomBytes(bytes)) return base::fail(e);
  // Fixed bits replace random ones: the high half of byte 6 becomes 4 (0xFF gives 0x4F) and the
  // top two bits of byte 8 become binary 10 (0xFF gives 0xBF).
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string hex = base::hexEncode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace coredouble
