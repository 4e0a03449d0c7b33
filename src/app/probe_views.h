// The state of the connectivity probe and of the group delay test.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/clock.h"

namespace app {

using namespace std::chrono_literals;

inline constexpr base::Duration probeTimeout = 13s;
inline constexpr base::Duration groupTestDeadline = 18s;

// Delays in ms by line name, by group name; a negative delay timed out.
using lineDelayMap = std::map<std::string, std::map<std::string, std::int64_t>>;

// Window thread only.
struct probeViewState {
  // Moves on whenever a probe starts or its results become void.
  std::uint64_t probeGeneration = 0;
  bool measuring = false;  // a connectivity probe is in flight
  bool testing = false;    // a group delay test is in flight
  lineDelayMap lineDelays;
};

}  // namespace app
