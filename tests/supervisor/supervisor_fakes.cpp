/*
 * Drives one supervisor run against scripted ends. The harness wires its fakes into the
 * supervisor's ports and runs app::maintain on a thread, which calls back into the service, the
 * fetch and the cores while the test thread scripts their answers and reads what they recorded.
 * Both threads share the fakes, so the records are kept under a mutex, and a notify after a change
 * wakes the test's waits. A test calls start() or connect() first, then sends events or advances
 * the manual clock, and the run is joined before the harness goes.
 */
#include "supervisor/supervisor_fakes.h"

#include <thread>

#include "base/text.h"
#include "profile/service.h"

namespace supervisortest {

// Each character of nodes makes one proxy: "ab" gives node-a at a.example and node-b at b.example,
// with the group Proxy listing [node-a, node-b]. An empty string leaves the group's list empty.
std::string subscriptionBody(const std::string& nodes, int issued) {
  std::string body = "mixed-port: 7890\nproxies:\n";
  std::string members;
  for (char c : nodes) {
    std::string name = std::string("node-") + c;
    body += "  - {name: " + name + ", type: ss, server: " + c +
            ".example, port: 8388, cipher: aes-128-gcm, password: p}\n";
    members += (members.empty() ? "" : ", ") + name;
  }
  body += "proxy-groups:\n  - {name: Proxy, type: select, proxies: [" + members + "]}\n";
  body += "rules:\n  - MATCH,Proxy\n";
  body += "x-tidefold-issued: " + std::to_string(issued) + "\n";
  return body;
}

// The call is recorded before anything can fail, so calls() also counts held, cancelled and failed
// ones. An ended context wins over a set error, and an error over the body.
base::Result<base::SecretBuffer> FakeFetch::fetch(const base::Context& ctx, std::string_view,
                                                  std::string_view kind) {
  // Woken by release(), or by the context's end. Registered before locking: it runs at once on
  // an ended context.
  auto wake = ctx.onDone([this] {
    // Taking the mutex, though nothing is written under it, keeps the wakeup from falling between
    // the wait's check of ctx.err() and its going to sleep, where it would be lost.
    std::lock_guard inner(m.mu);
    m.cv.notify_all();
  });
  std::unique_lock lock(m.mu);
  Call call;
  call.at = clock_->now();
  if (auto deadline = ctx.deadline()) call.timeLeft = *deadline - call.at;
  calls_.push_back(call);
  kind_ = std::string(kind);
  // Announces the call before the hold, so that waitCalls() can return while this call is still
  // waiting.
  m.cv.notify_all();
  if (hold_) {
    m.cv.wait(lock, [&] { return !hold_ || ctx.err(); });
    // The wait may end by release() with the context ended as well; that still counts as a cancel.
    if (Error e = ctx.err()) {
      sawCancel_ = true;
      return base::fail(e);
    }
  }
  if (Error e = ctx.err()) return base::fail(e);
  if (error_) return base::fail(error_);
  return base::SecretBuffer::copyOf(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(body_.data()), body_.size()));
}

// Only counts. done() stays open, since exit() alone closes it, so a stopped core does not look
// like one that ended by itself.
void FakeCore::stop() {
  std::lock_guard lock(mu);
  ++stops;
}

Error FakeCore::reload(const base::Context&, profile::Subscription&) {
  std::lock_guard lock(mu);
  ++reloads;
  return reloadError;
}

// The routing is recorded even when the answer is an error, so routings lists attempts, not
// successes.
Error FakeCore::applyRouting(const base::Context&, const engine::RoutingOptions& routing) {
  std::lock_guard lock(mu);
  routings.push_back(routing);
  return routingError;
}

base::Result<std::vector<engine::ProxySelector>> FakeCore::selectors(const base::Context&) {
  std::lock_guard lock(mu);
  std::vector<engine::ProxySelector> all;
  for (const std::string& g : groups) all.push_back(engine::ProxySelector{.name = g});
  return all;
}

void RecordingReports::postConnection(std::string text, std::vector<engine::ProxySelector> groups,
                                      bool groupFlag) {
  Report r{false, std::move(text), {}, groupFlag};
  for (auto& g : groups) r.groups.push_back(g.name);
  {
    // The lock ends before the notify, so a woken waiter can take the mutex at once.
    std::lock_guard lock(m.mu);
    reports_.push_back(std::move(r));
  }
  m.notify();
}

void RecordingReports::postDisabled(std::string nodeName) {
  {
    std::lock_guard lock(m.mu);
    reports_.push_back(Report{true, std::move(nodeName), {}, true});
  }
  m.notify();
}

std::vector<std::string> RecordingReports::texts() {
  std::lock_guard lock(m.mu);
  std::vector<std::string> out;
  for (auto& r : reports_) out.push_back(r.disabled ? "disabled:" + r.text : r.text);
  return out;
}

// Counts from 1: nth(1) is the first report. Reports are only ever appended, so once n have come
// the index n - 1 stays valid; n = 0 would make at() throw.
std::string RecordingReports::nth(std::size_t n) {
  if (!waitCount(n)) {
    ADD_FAILURE() << "report " << n << " did not come; there are " << count();
    return {};
  }
  return texts().at(n - 1);
}

profile::Event event(std::string kind, std::string revision,
                     std::optional<std::string> blockedNode) {
  profile::Event e;
  e.Kind = std::move(kind);
  e.Revision = std::move(revision);
  if (blockedNode) e.BlockedNode = profile::BlockedNode{*blockedNode};
  return e;
}

// Repeats the tag 64 times, so different tags give different revisions of equal length.
std::string revision(char tag) {
  return std::string(64, tag);
}

// The ports capture this, so the harness must stay in place and outlive the run.
Harness::Harness() {
  fetch.clock_ = &clock;
  fetch.reply(subscriptionBody("ab"));
  state.dataDir = "data-dir";
  ports.clock = &clock;
  ports.watch = [this](const base::Context& ctx, std::string_view link,
                       const profile::EventHandler& handler) {
    return service.watch(ctx, link, handler);
  };
  ports.fetch = [this](const base::Context& ctx, std::string_view link, std::string_view kind) {
    return fetch.fetch(ctx, link, kind);
  };
  ports.startCore = [this](const base::Context& ctx, const std::string& dataDir,
                           profile::Subscription&, std::string_view,
                           const engine::RoutingOptions& routing)
      -> base::Result<std::shared_ptr<app::RunningCore>> {
    EXPECT_EQ(dataDir, "data-dir");
    std::lock_guard lock(m.mu);
    // Recorded ahead of the failure checks: after one failed and one good start, startRoutings()
    // has two entries but cores() one, numbered 0.
    startRoutings_.push_back(routing);
    if (Error e = ctx.err()) return base::fail(e);
    if (startError_) return base::fail(startError_);
    auto core = std::make_shared<FakeCore>(static_cast<int>(cores_.size()));
    core->routingError = routingError_;
    cores_.push_back(core);
    return std::shared_ptr<app::RunningCore>(core);
  };
  ports.handled = [this] {
    {
      std::lock_guard lock(m.mu);
      ++handled_;
    }
    m.notify();
  };
}

// Joins first, because the run uses the members about to be destroyed and destroying a joinable
// std::thread ends the program.
Harness::~Harness() {
  if (task_) cancel();
}

void Harness::start(state::StartupOptions options) {
  if (options.link.empty()) options.link = testLink;
  auto run = base::Context::withCancel(base::Context::background());
  cancel_ = run.cancel;
  // The context and options are captured by copy, since start() returns while the run goes on. A
  // further start() needs a cancel() before it, as emplace would destroy a thread still joinable.
  task_.emplace([this, ctx = run.ctx, options] {
    app::maintain(ports, state, reports, ctx, options);
    {
      std::lock_guard lock(m.mu);
      ended_ = true;
    }
    m.notify();
  });
  // The first stream opens once the run has set itself up (its watchdog timer made and
  // stopped), so the test's view of the armed timers is the run's from here on.
  EXPECT_TRUE(service.waitStreams(1));
}

// Needs an earlier start(), which sets cancel_. The join makes sure the run no longer touches the
// fakes once this returns.
void Harness::cancel() {
  cancel_();
  if (task_) {
    task_->join();
    task_.reset();
  }
}

bool Harness::ended() {
  std::lock_guard lock(m.mu);
  return ended_;
}

bool Harness::waitHandled(std::size_t n) {
  return m.waitFor([&] { return handled_ >= n; });
}

std::size_t Harness::handled() {
  std::lock_guard lock(m.mu);
  return handled_;
}

void Harness::advanceWhenArmed(std::size_t n, base::Duration d) {
  // Advancing before the timer is armed would miss it: it would then count its full duration from
  // the later time.
  clock.blockUntil(n);
  clock.advance(d);
}

std::vector<std::shared_ptr<FakeCore>> Harness::cores() {
  std::lock_guard lock(m.mu);
  return cores_;
}

std::vector<engine::RoutingOptions> Harness::startRoutings() {
  std::lock_guard lock(m.mu);
  return startRoutings_;
}

// A failed ASSERT leaves only this function, and the calling test goes on unless it checks for the
// failure.
void Harness::connect(char tag) {
  start();
  ASSERT_TRUE(service.waitStreams(1));
  service.send(event("refresh", revision(tag)));
  ASSERT_TRUE(reports.waitCount(2));
  ASSERT_EQ(reports.texts(), (std::vector<std::string>{"正在启动 VPN…", "VPN 已连接"}));
  ASSERT_NE(live(), nullptr);
}

}  // namespace supervisortest
