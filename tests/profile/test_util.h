// Links and configurations for the profile tests, built from the build's service values.
#pragma once

#include <string>
#include <string_view>

#include "profile/service.h"

namespace profile::testing {

// "https://" + service host i + ":" + service port.
inline std::string origin(std::size_t host = 0) {
  return "https://" + std::string(serviceHosts[host]) + ":" + std::to_string(servicePort);
}

inline std::string link(std::string_view rest = "/sub/token", std::size_t host = 0) {
  return origin(host) + std::string(rest);
}

// A small complete subscription.
inline constexpr std::string_view minimalConfiguration =
    "proxies:\n"
    "  - {name: hk-01, type: ss, server: hk.example, port: 443, cipher: aes-128-gcm, password: "
    "pw}\n"
    "proxy-groups:\n"
    "  - {name: select, type: select, proxies: [hk-01]}\n"
    "rules:\n"
    "  - MATCH,select\n";

}  // namespace profile::testing
