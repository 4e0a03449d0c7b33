// Fixed values of line selection and routing changes.
#pragma once

#include <chrono>
#include <string_view>

#include "base/clock.h"

namespace app {

using namespace std::chrono_literals;

// Bounds the selectProxy call of one line change.
inline constexpr base::Duration lineChangeTimeout = 6s;
// Runs from before applyRouting takes routingMu, so waiting for another change counts towards it.
inline constexpr base::Duration routingChangeTimeout = 15s;

namespace linesText {
inline constexpr std::string_view switchFailed = "VPN 已连接 · 线路切换失败";
inline constexpr std::string_view switched = "VPN 已连接 · 线路已切换";
inline constexpr std::string_view applying = "正在应用出站设置…";
// Shown for noVerifiedDirectRoute only; other failures use routingFailed.
inline constexpr std::string_view noDirectRoute =
    "无法核对订阅服务器的直连地址，请切换到规则模式。";
inline constexpr std::string_view routingFailed = "出站设置应用失败，请检查 Windows 网络设置。";
inline constexpr std::string_view notStored = "设置已应用，但本机未能保存。";
inline constexpr std::string_view applied = "出站设置已应用。";
// Shown instead of applied when no core is live.
inline constexpr std::string_view savedForLater = "出站设置已保存，连接时生效。";
}  // namespace linesText

}  // namespace app
