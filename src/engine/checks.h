// What the dashboard measures through a running core: the reachability of four well-known
// services, the public exit address, and the targets of a group's delay test; with the text
// patterns of the values taken from the core and from the IP-information service.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "engine/history.h"

namespace engine {

using namespace std::chrono_literals;

// One service of the reachability check: its display name and what is fetched.
struct ServiceTarget {
  std::string_view name;
  std::string_view host;
  std::string_view path;
};

// In the order the results come back.
inline constexpr std::array<ServiceTarget, 4> serviceTargets = {{
    {"Google", "www.google.com", "/generate_204"},
    {"GitHub", "github.com", "/favicon.ico"},
    {"YouTube", "www.youtube.com", "/generate_204"},
    {"ChatGPT", "chatgpt.com", "/favicon.ico"},
}};

// The IP-information service that names the exit address.
inline constexpr std::string_view exitInfoHost = "ipinfo.io";
inline constexpr std::string_view exitInfoPath = "/json";
// Its reply is decoded from at most this many bytes.
inline constexpr std::size_t maxExitInfoReply = 16384;

// The group delay test: Google's static-content page, or for groups of the streaming service
// (a name holding "mytv" in any case) that service's robots file.
inline constexpr std::string_view groupTestHost = "www.gstatic.com";
inline constexpr std::string_view groupTestPath = "/generate_204";
inline constexpr std::string_view streamingTestHost = "www.mytvsuper.com";
inline constexpr std::string_view streamingTestPath = "/robots.txt";
inline constexpr std::string_view streamingGroupMark = "mytv";
// The tray's route check: Google's static-content host and Cloudflare's captive-portal host,
// both answering 204 on this path.
inline constexpr std::array<std::string_view, 2> trayRouteHosts = {"www.gstatic.com",
                                                                   "cp.cloudflare.com"};
inline constexpr std::string_view trayRoutePath = "/generate_204";
// What the core is told: its per-member limit in milliseconds and the status that counts.
inline constexpr std::string_view groupTestMemberTimeout = "6500";
inline constexpr std::string_view groupTestExpected = "204";
// Both requests of a group test together.
inline constexpr base::Duration groupTestTimeout = 9s;

// The log stream: its longest line, the longest payload kept, and the pause before it is
// opened again.
inline constexpr std::size_t maxLogLine = 65536;
inline constexpr std::size_t maxLogPayload = 8192;
inline constexpr base::Duration logReopenDelay = 1s;

struct ServiceCheck {
  std::string name;
  // From sending the request to the response headers, at least 1; 0 when no response came.
  std::int64_t milliseconds = 0;
  int httpStatus = 0;      // 0 when no response came
  bool available = false;  // a status from 200 to 399, so a redirect counts

  bool operator==(const ServiceCheck&) const = default;
};

// The public exit address.
struct ExitInfo {
  std::string ip;            // canonical text, an IPv4-mapped address in dotted form
  std::string country;       // two upper-case letters, or empty
  std::string organization;  // sanitised operator name, or empty
  std::string asn;           // "AS" and digits, or empty

  bool operator==(const ExitInfo&) const = default;
};

// A UUID in text form, hexadecimal digits in either case: the shape of the core's connection
// ids.
bool isConnectionId(std::string_view text) noexcept;
// "AS" and one to ten digits.
bool isAsn(std::string_view text) noexcept;
// Two upper-case ASCII letters.
bool isCountryCode(std::string_view text) noexcept;

// The HTTPS URL a group is tested against.
std::string groupTestUrl(std::string_view group);
// "/group/<escaped name>/delay?<query>" with the query keys in byte order.
std::string groupDelayPath(std::string_view group);

// The exit address from the first JSON value of an IP-information reply (members `ip`,
// `country` and `org` in any letter case). Fails with errors::couldNotStartCore when the text
// does not decode or the address is not one.
base::Result<ExitInfo> parseExitInfo(std::string_view reply);

// An RFC 3339 time as the core writes it ("2024-05-01T12:00:00.123456789+08:00", "...Z"):
// upper-case T and Z, any fraction (beyond nanoseconds truncated), a numeric offset.
base::Result<WallTime> parseRfc3339(std::string_view text);

namespace checkErrors {
inline const base::Error badTime = base::Error::make("time is not RFC 3339");
}  // namespace checkErrors

}  // namespace engine
