// URL tests of a group's members: the expected-status ranges of the controller's query and one
// real measurement over a direct connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core-double/config.h"

namespace coredouble {

// "204", "200-299" or "200/204/300-399"; empty accepts every status.
class StatusRanges {
 public:
  static base::Result<StatusRanges> parse(std::string_view text);
  bool accepts(int status) const noexcept;

 private:
  std::vector<std::pair<int, int>> ranges_;
};

// HEAD `url` over a direct connection (the remap table sends "host:port" to its loopback
// port; `caFile`, when set, is trusted for https) within `timeout`. The delay in whole
// milliseconds, at least 1, or nullopt when no response came or its status is not expected.
std::optional<int> measureDelay(const std::string& url, std::chrono::milliseconds timeout,
                                const StatusRanges& expected, const RemapTable& remap,
                                const std::string& caFile);

}  // namespace coredouble
