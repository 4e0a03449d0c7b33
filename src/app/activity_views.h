// The state of the connection, activity and log views, and their filter test.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "engine/history.h"

namespace app {

using namespace std::chrono_literals;

inline constexpr std::size_t activityLimit = 120;  // client activity rows held
inline constexpr std::size_t logRowLimit = 250;    // rows of the log table
inline constexpr std::size_t previewLimit = 10;    // rows of each dashboard preview
inline constexpr base::Duration closeTimeout = 5s;

inline constexpr std::string_view activityKind = "客户端";

// One row of the client's own activity.
struct uiActivity {
  engine::WallTime at{};
  std::string kind;
  std::string message;
};

// Window thread only.
struct activityViewState {
  bool closingConnection = false;
  // The live connections that pass the filter, in the order of the live table.
  std::vector<engine::ConnectionRow> liveMatches;
  // Oldest first, at most activityLimit.
  std::deque<uiActivity> activity;
  // Log rows at or before this time stay hidden.
  engine::WallTime clearedLogsAt{};
};

// Whether one of the texts, lower-cased, contains `filter` (already trimmed and lower-cased);
// an empty filter matches.
bool includesText(std::string_view filter, std::initializer_list<std::string_view> texts);

// The filter of a filter box's text: trimmed and lower-cased.
std::string filterOf(std::string_view typed);

}  // namespace app
