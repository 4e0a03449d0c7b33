// The dashboard monitor's state and the text formatters of its figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/supervisor.h"
#include "base/clock.h"
#include "engine/engine.h"
#include "engine/history.h"

namespace app {

using namespace std::chrono_literals;

// The monitor's period, and the deadline of one snapshot read.
inline constexpr base::Duration dashboardPeriod = 1800ms;
inline constexpr base::Duration snapshotTimeout = 5s;

// A byte count: "—" below zero, whole bytes below 1 KiB, else one decimal in KiB up to TiB.
std::string displayBytes(std::int64_t n);
// hh:mm:ss with as many hour digits as needed; a negative duration counts as zero.
std::string shortDuration(base::Duration d);
// The local time of day as hh:mm:ss; "—" for the zero time.
std::string clockValue(engine::WallTime t);

// Whether `bound` names the same core as `live` (both none counts as the same). Compared by
// ownership, so a core freed since is never mistaken for a new one at its address.
inline bool sameCore(const std::weak_ptr<RunningCore>& bound,
                     const std::shared_ptr<RunningCore>& live) noexcept {
  return !bound.owner_before(live) && !live.owner_before(bound);
}

// What the monitor keeps (window thread only).
struct dashboardMonitorState {
  // The core whose data the dashboard shows; held weakly, so the dashboard never keeps a core
  // alive (nor destroys one on the window thread).
  std::weak_ptr<RunningCore> currentEngine;
  bool monitoring = false;       // the monitor task runs
  bool homePrepared = false;     // the home view's controls were asked for ahead of unlocking
  bool readingSnapshot = false;  // a snapshot read is in flight
  bool hasSnapshot = false;      // `snapshot` holds a reply of currentEngine
  engine::EngineSnapshot snapshot;
  base::TimePoint sampledAt{};  // the previous rate sample; zero = none
  std::int64_t uploadRate = 0;
  std::int64_t downloadRate = 0;
  std::int64_t uploadPeak = 0;
  std::int64_t downloadPeak = 0;
};

}  // namespace app
