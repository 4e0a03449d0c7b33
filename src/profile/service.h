// Fixed values of the subscription service. The host names, the port and the placeholder
// password of the blocked node come with the build; the rest is the service's protocol.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "profile/service_values.h"

namespace profile {

// The service hosts in order. The first is also the unlock server; the preparation writes one
// direct rule per host in this order.
inline constexpr std::array<std::string_view, 3> serviceHosts{FW_SERVICE_HOST_1, FW_SERVICE_HOST_2,
                                                              FW_SERVICE_HOST_3};
// Every host serves on this port, and links must name it explicitly.
inline constexpr int servicePort = FW_SERVICE_PORT;

inline constexpr std::string_view unlockHost = serviceHosts[0];
inline constexpr std::string_view unlockPath = "/vpn-unlock/v1";

// The node the service puts in place of a disabled account's nodes, in the subscription and in
// the "profile:" line of a "disabled" event.
inline constexpr std::string_view disabledNodeName = "⛔ 账号已停用";
inline constexpr std::string_view disabledNodeServer = "127.0.0.1";
inline constexpr std::string_view blockedNodeType = "ss";
inline constexpr int blockedNodePort = 9;
inline constexpr std::string_view blockedNodeCipher = "aes-128-gcm";
inline constexpr std::string_view blockedNodePassword = FW_BLOCKED_NODE_PASSWORD;
static_assert(blockedNodePassword.size() == 29);

// A subscription is at most 8 MiB.
inline constexpr std::size_t maxConfigurationSize = 8 * 1024 * 1024;

}  // namespace profile
