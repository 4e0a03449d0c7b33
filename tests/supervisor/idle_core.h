// A core that runs and answers every call with success, with no engine behind it (so no probe
// client): for tests and benchmarks that only need some live core to look at.
#pragma once

#include <memory>
#include <vector>

#include "app/supervisor.h"

namespace testsupport {

class IdleCore final : public app::RunningCore {
 public:
  std::shared_ptr<engine::DoneChannel> done() override { return done_; }
  void stop() override { ++stops; }
  base::Error reload(const base::Context&, profile::Subscription&) override { return {}; }
  bool configuredRouteReady(const base::Context&) override { return true; }
  base::Error applyRouting(const base::Context&, const engine::RoutingOptions&) override {
    return {};
  }
  base::Result<std::vector<engine::ProxySelector>> selectors(const base::Context&) override {
    return std::vector<engine::ProxySelector>{};
  }

  int stops = 0;

 private:
  std::shared_ptr<engine::DoneChannel> done_ = std::make_shared<engine::DoneChannel>(1);
};

}  // namespace testsupport
