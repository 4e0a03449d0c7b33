// The connection supervisor on the manual clock with fakes of the stream, the fetch and the core:
// its state table row by row, the push reader's back-off, the refresh gate and the texts.
#include <gtest/gtest.h>

#include "app/supervisor.h"
#include "engine/errors.h"
#include "profile/errors.h"
#include "supervisor/supervisor_fakes.h"

namespace supervisortest {
namespace {

using Texts = std::vector<std::string>;
namespace pe = profile::errors;
namespace ee = engine::errors;

// Offsets of the stream openings from the first one.
std::vector<base::Duration> openOffsets(Harness& h) {
  std::vector<TimePoint> times = h.service.openTimes();
  std::vector<base::Duration> out;
  // front is read only inside the loop, so a harness without any opening gives an empty list.
  for (TimePoint t : times) out.push_back(t - times.front());
  return out;
}

// --- waiting ---------------------------------------------------------------------------------

TEST(SupervisorWaiting, RefreshAcceptedStartsRoutesPublishesAndPostsStartingThenConnected) {
  Harness h;
  // Leaves the harness with two reports, one handled event, one fetch and revision A confirmed;
  // the counts in the tests below start from there.
  h.connect();
  std::vector<Report> r = h.reports.all();
  EXPECT_TRUE(r[0].groupFlag) << "the window clears its lines";
  EXPECT_TRUE(r[0].groups.empty());
  EXPECT_TRUE(r[1].groupFlag);
  EXPECT_EQ(r[1].groups, Texts{"Proxy"});
  EXPECT_EQ(h.fetch.lastKind(), "windows");
  ASSERT_EQ(h.cores().size(), 1u);
  EXPECT_EQ(h.live().get(), h.core(0).get());
  ASSERT_EQ(h.fetch.calls().size(), 1u);
  EXPECT_EQ(h.fetch.calls()[0].timeLeft, 18s) << "a fetch without a core gets the full 18 s";
  EXPECT_EQ(h.clock.pendingTimers(), 1u) << "the watchdog is armed";
}

// The window's routing replaces the startup options as a whole. In the last case the options say
// direct with the tunnel disabled, yet the core gets global with the proxy on and the tunnel left
// enabled.
TEST(SupervisorWaiting, RoutingComesFromTheWindowElseFromTheOptions) {
  struct Case {
    const char* name;
    // When empty, nothing is stored in the state and the startup options decide.
    std::optional<engine::RoutingOptions> window;
    state::StartupOptions options;
    engine::RoutingOptions want;
  } cases[] = {
      {"options, empty mode as rule", std::nullopt, {}, {"rule", false, false}},
      {"options",
       std::nullopt,
       {.systemProxy = true, .mode = "direct", .tunDisabled = true},
       {"direct", true, true}},
      {"the window's routing wins",
       engine::RoutingOptions{"global", true, false},
       {.systemProxy = false, .mode = "direct", .tunDisabled = true},
       {"global", true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Has to be stored before the run starts, so that the first refresh finds it.
    if (c.window) h.state.routing.store(std::make_shared<engine::RoutingOptions>(*c.window));
    h.start(c.options);
    ASSERT_TRUE(h.service.waitStreams(1));
    h.service.send(event("refresh", revision('a')));
    ASSERT_TRUE(h.reports.waitCount(2));
    ASSERT_EQ(h.startRoutings().size(), 1u);
    EXPECT_EQ(h.startRoutings()[0], c.want);
    ASSERT_EQ(h.core(0)->routings.size(), 1u);
    EXPECT_EQ(h.core(0)->routings[0], c.want) << "the routing is read again and applied";
  }
}

// The failure point decides the texts. A failed fetch or fingerprint comes before the start and
// posts one text; a failed start or routing step posts the starting text first. The error's own
// message is followed by the notice that the server is awaited.
TEST(SupervisorWaiting, FailedRefreshPostsItsTextAndReconnects) {
  struct Case {
    const char* name;
    // Runs before the start, so the fault is in place when the first refresh arrives.
    std::function<void(Harness&)> arrange;
    Texts want;
    std::size_t stops;  // of the core started, when one was
  } cases[] = {
      {"fetch fails",
       [](Harness& h) { h.fetch.fail(pe::unreachable); },
       {"无法获取订阅，请检查网络和订阅状态。 等待服务器重新核实。"},
       0},
      {"fetch answers another status",
       [](Harness& h) { h.fetch.fail(base::Error::wrap(pe::httpStatus, "HTTP 500")); },
       {"无法获取订阅，请检查网络和订阅状态。 等待服务器重新核实。"},
       0},
      {"the fingerprint fails",
       [](Harness& h) { h.fetch.reply("just: [unclosed"); },
       {"无法启动 VPN 核心。 等待服务器重新核实。"},
       0},
      {"start fails",
       [](Harness& h) { h.failStarts(base::wrapError("PATCH /configs", ee::tunnelDidNotStart)); },
       {"正在启动 VPN…", "VPN 隧道未启动，请检查系统权限和网络。 等待服务器重新核实。"},
       0},
      {"routing fails",
       [](Harness& h) { h.failRouting(ee::systemProxyFailed); },
       {"正在启动 VPN…", "无法设置系统代理，请检查 Windows 代理设置。 等待服务器重新核实。"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.arrange(h);
    h.start();
    ASSERT_TRUE(h.service.waitStreams(1));
    h.service.send(event("refresh", revision('a')));
    ASSERT_TRUE(h.reports.waitCount(c.want.size()));
    EXPECT_EQ(h.reports.texts(), c.want);
    EXPECT_EQ(h.live(), nullptr);
    // For failures before or during the start there is no core and the loop does nothing. Only the
    // routing failure leaves a started core behind, which must be stopped exactly once.
    for (auto& core : h.cores()) EXPECT_EQ(core->stops, c.stops);
    // The reconnect request closes the open stream; the next one opens after the 2 s pause.
    ASSERT_TRUE(h.service.waitEnded(1));
    // The clock is moved only once the pause timer is armed; advancing earlier would leave the
    // reader waiting for time that has already gone by.
    h.advanceWhenArmed(1, 2s);
    ASSERT_TRUE(h.service.waitStreams(2));
    EXPECT_EQ(openOffsets(h), (std::vector<base::Duration>{0s, 2s}));
  }
}

TEST(SupervisorWaiting, StreamBrokePostsReconnectingText) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.service.waitStreams(1));
  h.service.breakStream();
  ASSERT_TRUE(h.reports.waitCount(1));
  EXPECT_EQ(h.reports.texts(), Texts{"服务器推送连接中断，正在重新连接。"});
}

TEST(SupervisorWaiting, AliveWithoutCoreIsIgnored) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.service.waitStreams(1));
  h.service.send(event("alive", revision('a')));
  // Nothing is posted for this event, so the test waits until it has been handled; otherwise the
  // checks for nothing having happened could pass too early.
  ASSERT_TRUE(h.waitHandled(1));
  EXPECT_EQ(h.reports.count(), 0u);
  EXPECT_TRUE(h.fetch.calls().empty());
  EXPECT_EQ(h.clock.pendingTimers(), 0u) << "no watchdog without a core";
}

// --- the back-off of the push reader ---------------------------------------------------------

TEST(SupervisorPushReader, SilentServerIsCutAfter75SecondsAndRetriedWithDoublingPauses) {
  Harness h;
  // Makes an open stream without traffic end after its idle time on the manual clock, which is
  // what the 75 s steps below run through.
  h.service.cutIdleStreams(true);
  h.start();
  // The pause doubles from 2 s and is capped: after 32 s it would be 64 s, so it becomes 45 s and
  // stays there.
  const base::Duration pauses[] = {2s, 4s, 8s, 16s, 32s, 45s, 45s};
  std::vector<base::Duration> want{0s};
  for (base::Duration pause : pauses) {
    h.advanceWhenArmed(1, 75s);  // the idle cut of the open stream
    h.advanceWhenArmed(1, pause);
    // An opening follows the previous one by the idle time plus the pause, which gives 0, 77, 156,
    // 239, 330, 437, 557 and 677 s.
    want.push_back(want.back() + 75s + pause);
    ASSERT_TRUE(h.service.waitStreams(want.size()));
  }
  EXPECT_EQ(openOffsets(h), want);
  // The supervisor posts each text on its own task, maybe after the reader has gone on.
  ASSERT_TRUE(h.reports.waitCount(std::size(pauses)));
  EXPECT_EQ(h.reports.texts(), Texts(std::size(pauses), "服务器推送连接中断，正在重新连接。"));
  EXPECT_TRUE(h.cores().empty());
}

TEST(SupervisorPushReader, RefusedStreamIsRetriedAfter2To45Seconds) {
  Harness h;
  h.service.refuseWith(pe::unauthorized);
  h.start();
  const base::Duration pauses[] = {2s, 4s, 8s, 16s, 32s, 45s, 45s};
  std::vector<base::Duration> want{0s};
  for (base::Duration pause : pauses) {
    h.advanceWhenArmed(1, pause);
    // A refused stream has no idle time, so only the pauses add up: 0, 2, 6, 14, 30, 62, 107 and
    // 152 s.
    want.push_back(want.back() + pause);
    ASSERT_TRUE(h.service.waitStreams(want.size()));
  }
  EXPECT_EQ(openOffsets(h), want);
  // One text more than pauses, because the eighth opening is refused as well. In the silent case
  // above the eighth stream is still open and has posted nothing.
  ASSERT_TRUE(h.reports.waitCount(std::size(pauses) + 1));
  EXPECT_EQ(h.reports.texts(),
            Texts(std::size(pauses) + 1, "订阅授权暂不可用，等待服务器重新核实。"));
}

TEST(SupervisorPushReader, StreamWithEventsIsFollowedByTheShortPause) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.service.waitStreams(1));
  h.service.breakStream();  // no events: 2 s, then the pause doubles
  h.advanceWhenArmed(1, 2s);
  ASSERT_TRUE(h.service.waitStreams(2));
  // A single event is enough to reset the back-off, even an alive that the supervisor ignores
  // because no core runs.
  h.service.send(event("alive", revision('a')));
  h.service.breakStream();  // after an event: 2 s again, not 4 s
  h.advanceWhenArmed(1, 2s);
  ASSERT_TRUE(h.service.waitStreams(3));
  EXPECT_EQ(openOffsets(h), (std::vector<base::Duration>{0s, 2s, 4s}));
}

TEST(SupervisorPushReader, ReconnectRequestDuringAPauseReconnectsAtOnce) {
  Harness h;
  h.service.refuseWith(pe::unauthorized);
  h.start();
  h.advanceWhenArmed(1, 2s);
  h.advanceWhenArmed(1, 4s);
  ASSERT_TRUE(h.service.waitStreams(3));
  // The signal must arrive while the reader is pausing, so the test first waits for the pause
  // timer. The two pauses before it took 2 s and 4 s.
  h.clock.blockUntil(1);  // the 8 s pause
  ASSERT_NE(h.state.refreshChannel.load(), nullptr);
  EXPECT_TRUE(h.state.refreshChannel.load()->trySend({}));
  ASSERT_TRUE(h.service.waitStreams(4));
  // The third and fourth openings share the offset of 6 s: the request ended the 8 s pause without
  // the clock moving.
  EXPECT_EQ(openOffsets(h), (std::vector<base::Duration>{0s, 2s, 6s, 6s}));
  // The pause starts over at 2 s.
  h.advanceWhenArmed(1, 2s);
  ASSERT_TRUE(h.service.waitStreams(5));
}

// --- connected -------------------------------------------------------------------------------

TEST(SupervisorConnected, ConfirmedRevisionRearmsTheWatchdog) {
  // Both kinds confirm when they carry the revision already accepted; the refresh then counts like
  // an alive and causes no fetch.
  for (const char* kind : {"alive", "refresh"}) {
    SCOPED_TRACE(kind);
    Harness h;
    h.connect();
    h.clock.advance(200s);
    h.service.send(event(kind, revision('a')));
    // The event has to be handled before the clock moves on, or the watchdog would be re-armed
    // from a later moment and the limits below would shift.
    ASSERT_TRUE(h.waitHandled(2));
    h.clock.advance(235s);  // 435 s after the connect, 235 s after the confirmation
    EXPECT_EQ(h.clock.pendingTimers(), 1u) << "the watchdog has not fired";
    EXPECT_EQ(h.reports.count(), 2u);
    EXPECT_EQ(h.fetch.calls().size(), 1u) << "the confirmed revision is not fetched again";
    // Completes 236 s since the confirmation, the time after which the watchdog fires.
    h.clock.advance(1s);
    EXPECT_EQ(h.reports.nth(3), "服务器未能及时核实订阅，VPN 已断开。");
  }
}

TEST(SupervisorConnected, AliveWithAnotherRevisionDoesNotKeepTheCoreAlive) {
  Harness h;
  h.connect();
  h.clock.advance(200s);
  // Revision B was never accepted, so this alive confirms nothing. It does not cause a fetch
  // either; that takes a refresh.
  h.service.send(event("alive", revision('b')));
  ASSERT_TRUE(h.waitHandled(2));
  // 200 s and 36 s make 236 s from the connect, so the watchdog kept its first deadline.
  h.clock.advance(36s);
  EXPECT_EQ(h.reports.nth(3), "服务器未能及时核实订阅，VPN 已断开。");
  EXPECT_EQ(h.fetch.calls().size(), 1u);
}

TEST(SupervisorConnected, WatchdogFiresWithTheStreamStillOpenTearsDownAndReconnects) {
  Harness h;
  h.connect();
  // The whole confirmation time passes in one step without any event, while the stream itself
  // stays open.
  h.clock.advance(236s);
  ASSERT_TRUE(h.reports.waitCount(3));
  std::vector<Report> r = h.reports.all();
  EXPECT_EQ(r[2].text, "服务器未能及时核实订阅，VPN 已断开。");
  EXPECT_FALSE(r[2].groupFlag);
  EXPECT_EQ(h.live(), nullptr);
  // The checks on live and stops follow the report directly, so the core must be stopped and
  // unpublished before the text is posted.
  EXPECT_EQ(h.core(0)->stops, 1);
  // The open stream is closed and a new one opened after the pause; its "refresh" starts anew.
  ASSERT_TRUE(h.service.waitEnded(1));
  h.advanceWhenArmed(1, 2s);
  ASSERT_TRUE(h.service.waitStreams(2));
  h.service.send(event("refresh", revision('a')));
  ASSERT_TRUE(h.reports.waitCount(5));
  EXPECT_EQ(h.cores().size(), 2u);
  EXPECT_EQ(h.live().get(), h.core(1).get());
}

TEST(SupervisorConnected, CoreProcessEndingTearsDownAtOnceAndRestartsOnTheNextRefresh) {
  Harness h;
  h.connect();
  // The clock stands still here: the end of the process alone triggers the teardown, long before
  // the watchdog is due.
  h.core(0)->exit();
  EXPECT_EQ(h.reports.nth(3), "VPN 连接已中断，等待服务器重新核实。");
  EXPECT_EQ(h.live(), nullptr);
  ASSERT_TRUE(h.service.waitEnded(1));
  h.advanceWhenArmed(1, 2s);
  ASSERT_TRUE(h.service.waitStreams(2));
  h.service.send(event("refresh", revision('a')));
  ASSERT_TRUE(h.reports.waitCount(5));
  EXPECT_EQ(h.reports.texts(),
            (Texts{"正在启动 VPN…", "VPN 已连接", "VPN 连接已中断，等待服务器重新核实。",
                   "正在启动 VPN…", "VPN 已连接"}));
  EXPECT_EQ(h.live().get(), h.core(1).get());
}

TEST(SupervisorConnected, StreamBrokeChangesNothing) {
  Harness h;
  h.connect();
  h.service.breakStream();
  // A broken stream posts no text while a core runs, so handling it is the only thing to wait for.
  // The core stays up on its last confirmation.
  ASSERT_TRUE(h.waitHandled(2));
  EXPECT_EQ(h.reports.count(), 2u);
  EXPECT_EQ(h.live().get(), h.core(0).get());
  EXPECT_EQ(h.core(0)->stops, 0);
}

// A new revision is fetched, but the reload depends on the fingerprint of its content. From the
// body ab of the connect, abc changes the nodes and reloads once, while ab with the number 7
// changes only bookkeeping and reloads nothing.
TEST(SupervisorConnected, NewRevisionReloadsOnlyWhenTheFingerprintChanged) {
  struct Case {
    const char* name;
    std::string body;
    int reloads;
  } cases[] = {
      {"new nodes", subscriptionBody("abc"), 1},
      {"only server bookkeeping changed", subscriptionBody("ab", 7), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.connect();
    // Uses up most of the first deadline, so that the 235 s after the refresh can only pass if the
    // refresh re-armed the watchdog.
    h.clock.advance(200s);
    h.fetch.reply(c.body);
    h.service.send(event("refresh", revision('b')));
    EXPECT_EQ(h.reports.nth(3), "VPN 已连接") << "no 正在启动 for a running core";
    EXPECT_EQ(h.core(0)->reloads, c.reloads);
    EXPECT_EQ(h.core(0)->routings.size(), 2u) << "the routing is applied again";
    EXPECT_EQ(h.cores().size(), 1u);
    // Confirmed: the watchdog runs from this refresh, and revision B now keeps it alive.
    h.clock.advance(235s);
    EXPECT_EQ(h.clock.pendingTimers(), 1u);
    h.service.send(event("alive", revision('b')));
    ASSERT_TRUE(h.waitHandled(3));
    // 435 s after the refresh: the watchdog would have fired at 236 s if the alive for revision B
    // had not re-armed it.
    h.clock.advance(200s);
    EXPECT_EQ(h.clock.pendingTimers(), 1u);
    EXPECT_EQ(h.reports.count(), 3u);
  }
}

TEST(SupervisorConnected, FailedReloadRestartsTheCoreWhenItsRouteIsGone) {
  Harness h;
  h.connect();
  h.core(0)->reloadError = ee::invalidConnectionProfile;
  // With the reload failed and no route left, the old core is of no more use. It is stopped and a
  // new one started, which explains the second starting text.
  h.core(0)->routeReady = false;
  h.fetch.reply(subscriptionBody("xyz"));
  h.service.send(event("refresh", revision('b')));
  ASSERT_TRUE(h.reports.waitCount(4));
  EXPECT_EQ(h.reports.texts(),
            (Texts{"正在启动 VPN…", "VPN 已连接", "正在启动 VPN…", "VPN 已连接"}));
  EXPECT_EQ(h.cores().size(), 2u);
  EXPECT_EQ(h.core(0)->stops, 1);
  EXPECT_EQ(h.live().get(), h.core(1).get());
}

// A reload that failed while the old configuration still routes is a failed refresh: the new
// subscription is not running, so it must not count as confirmed, and the server's next
// "refresh" with the same content must reload again.
TEST(SupervisorConnected, FailedReloadWithTheRouteKeptStaysUnconfirmedAndTheNextRefreshRetries) {
  Harness h;
  h.connect();
  // Moves the clock off the connect time; the deadline set there keeps running through the
  // failure, since a failed reload confirms nothing.
  h.clock.advance(100s);
  h.core(0)->reloadError = ee::invalidConnectionProfile;
  h.core(0)->routeReady = true;
  h.fetch.reply(subscriptionBody("xyz"));
  h.service.send(event("refresh", revision('b')));
  ASSERT_TRUE(h.waitHandled(2));
  EXPECT_EQ(h.reports.count(), 2u) << "nothing posted: the core survives, unconfirmed";
  EXPECT_EQ(h.core(0)->reloads, 1);
  EXPECT_EQ(h.core(0)->stops, 0);
  EXPECT_EQ(h.core(0)->routings.size(), 1u) << "no routing step after the failure";
  EXPECT_EQ(h.live().get(), h.core(0).get());

  // The reconnect request closes the stream; the server's "refresh" on the next one is the retry.
  ASSERT_TRUE(h.service.waitEnded(1));
  h.advanceWhenArmed(2, 2s);  // watchdog and pause
  ASSERT_TRUE(h.service.waitStreams(2));
  {
    std::lock_guard lock(h.core(0)->mu);
    // Cleared before the next refresh is sent, so the second reload succeeds.
    h.core(0)->reloadError = {};
  }
  h.service.send(event("refresh", revision('b')));
  EXPECT_EQ(h.reports.nth(3), "VPN 已连接");
  // The three fetches are the connect, the failed refresh and its retry.
  EXPECT_EQ(h.fetch.calls().size(), 3u) << "the revision of the failed reload is fetched again";
  EXPECT_EQ(h.core(0)->reloads, 2) << "the same content is reloaded again";
  EXPECT_EQ(h.cores().size(), 1u);
  EXPECT_EQ(h.core(0)->routings.size(), 2u);

  // Now revision B is the confirmed one and keeps the core alive.
  h.service.send(event("refresh", revision('b')));
  // Four handled events: the connect and three refreshes for revision B. Only the last of them
  // finds B confirmed and leaves the fetch and reload counts alone.
  ASSERT_TRUE(h.waitHandled(4));
  EXPECT_EQ(h.fetch.calls().size(), 3u);
  EXPECT_EQ(h.core(0)->reloads, 2);
}

TEST(SupervisorConnected, FailedRefreshKeepsTheCoreUnconfirmedAndReconnectsSilently) {
  Harness h;
  h.connect();
  h.clock.advance(100s);
  // The fetch fails before any reload is tried, so the running core keeps its old configuration
  // untouched.
  h.fetch.fail(pe::unreachable);
  h.service.send(event("refresh", revision('b')));
  ASSERT_TRUE(h.waitHandled(2));
  EXPECT_EQ(h.reports.count(), 2u) << "nothing posted";
  EXPECT_EQ(h.live().get(), h.core(0).get());
  ASSERT_TRUE(h.service.waitEnded(1));
  h.advanceWhenArmed(2, 2s);  // watchdog and pause
  ASSERT_TRUE(h.service.waitStreams(2));
  // The failed refresh did not re-arm the watchdog: it fires 236 s after the connect.
  h.clock.advance(134s);
  EXPECT_EQ(h.reports.nth(3), "服务器未能及时核实订阅，VPN 已断开。");
}

TEST(SupervisorConnected, FetchIsCutAtTheConfirmationDeadline) {
  Harness h;
  h.connect();
  // Leaves 10 s of the 236 s, less than the 18 s a fetch may normally take, so the confirmation
  // deadline sets the limit.
  h.clock.advance(226s);
  h.fetch.hold();
  h.service.send(event("refresh", revision('b')));
  ASSERT_TRUE(h.fetch.waitCalls(2));
  EXPECT_EQ(h.fetch.calls()[1].timeLeft, 10s) << "not 18 s";
  // Both timers must be armed before the advance, because they fall due at the same moment; a
  // fetch deadline armed later would never be reached.
  h.clock.blockUntil(2);  // watchdog and the fetch deadline
  h.clock.advance(10s);
  ASSERT_TRUE(h.waitHandled(2));
  EXPECT_TRUE(h.fetch.sawCancel());
  // The refresh failed with the core running: nothing posted; the watchdog has fired meanwhile.
  EXPECT_EQ(h.reports.nth(3), "服务器未能及时核实订阅，VPN 已断开。");
}

TEST(SupervisorConnected, CheckForUpdatesReconnectsAndRefetchesTheSameRevision) {
  struct Case {
    const char* name;
    std::string body;
    int reloads;
  } cases[] = {
      {"unchanged subscription", subscriptionBody("ab"), 0},
      {"changed subscription", subscriptionBody("abc"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.connect();
    // The signal marks the confirmed revision for a re-check and asks for a new stream. The core
    // keeps running meanwhile, so two timers are pending below.
    ASSERT_TRUE(h.state.refreshChannel.load()->trySend({}));
    ASSERT_TRUE(h.waitHandled(2));
    ASSERT_TRUE(h.service.waitEnded(1));
    h.advanceWhenArmed(2, 2s);
    ASSERT_TRUE(h.service.waitStreams(2));
    h.fetch.reply(c.body);
    // Without the request this refresh for revision A would only confirm. Now it is fetched, and
    // the fingerprint decides about the reload as it does for a new revision.
    h.service.send(event("refresh", revision('a')));
    EXPECT_EQ(h.reports.nth(3), "VPN 已连接");
    EXPECT_EQ(h.fetch.calls().size(), 2u) << "the confirmed revision is fetched again";
    EXPECT_EQ(h.core(0)->reloads, c.reloads);
    // The re-check is done: the next "refresh" with that revision only confirms.
    h.service.send(event("refresh", revision('a')));
    ASSERT_TRUE(h.waitHandled(4));
    EXPECT_EQ(h.fetch.calls().size(), 2u);
  }
}

// --- refusals and the disabled account -------------------------------------------------------

TEST(SupervisorDisabled, DisabledEventTearsDownAndShowsTheNotice) {
  struct Case {
    const char* name;
    bool connected;
    std::optional<std::string> node;
    std::string want;
  } cases[] = {
      {"connected, with node", true, "节点-42", "节点-42"},
      {"connected, without node", true, std::nullopt, "⛔ 账号已停用"},
      {"waiting", false, "节点-42", "节点-42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.connected)
      h.connect();
    else
      h.start();  // waiting, with the stream open
    // Two reports after a connect and none while waiting, so the wait below works for both kinds
    // of case.
    std::size_t before = h.reports.count();
    h.service.send(event("disabled", revision('d'), c.node));
    ASSERT_TRUE(h.reports.waitCount(before + 1));
    Report last = h.reports.all().back();
    EXPECT_TRUE(last.disabled);
    EXPECT_EQ(last.text, c.want);
    EXPECT_EQ(h.live(), nullptr);
    // Runs over no cores in the waiting case, and over the single stopped one otherwise.
    for (auto& core : h.cores()) EXPECT_EQ(core->stops, 1);
    // The watchdog went with the core, and the stream stays open, so no pause is running either.
    EXPECT_EQ(h.clock.pendingTimers(), 0u);
  }
}

// A refused stream and a refused fetch both end a running core, but their texts differ, and the
// same text appears whether or not a core was up.
TEST(SupervisorDisabled, RefusalsTearDownWithTheirTexts) {
  struct Case {
    const char* name;
    bool connected;
    bool streamRefusal;  // else the fetch is refused
    std::string want;
  } cases[] = {
      {"stream refused while connected", true, true, "订阅授权暂不可用，等待服务器重新核实。"},
      {"stream refused while waiting", false, true, "订阅授权暂不可用，等待服务器重新核实。"},
      {"fetch refused while connected", true, false, "订阅已停止授权，等待服务器推送恢复。"},
      {"fetch refused while waiting", false, false, "订阅已停止授权，等待服务器推送恢复。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.connected)
      h.connect();
    else
      h.start();  // waiting, with the stream open
    std::size_t before = h.reports.count();
    if (c.streamRefusal) {
      h.service.breakStream(pe::unauthorized);
    } else {
      h.fetch.fail(pe::unauthorized);
      // Revision B makes the supervisor fetch; with the confirmed revision A the connected case
      // would never reach the refusal.
      h.service.send(event("refresh", revision('b')));
    }
    ASSERT_TRUE(h.reports.waitCount(before + 1));
    EXPECT_EQ(h.reports.texts().back(), c.want);
    EXPECT_EQ(h.live(), nullptr);
    for (auto& core : h.cores()) EXPECT_EQ(core->stops, 1);
  }
}

TEST(SupervisorDisabled, FetchFindingTheAccountDisabledShowsTheNotice) {
  Harness h;
  h.connect();
  // The account's state can also come to light in a fetch. It then leads to the same teardown and
  // the fixed notice, not to a text about a failed refresh.
  h.fetch.fail(pe::accountDisabled);
  h.service.send(event("refresh", revision('b')));
  ASSERT_TRUE(h.reports.waitCount(3));
  Report last = h.reports.all().back();
  EXPECT_TRUE(last.disabled);
  EXPECT_EQ(last.text, "⛔ 账号已停用");
  EXPECT_EQ(h.core(0)->stops, 1);
  EXPECT_EQ(h.live(), nullptr);
}

TEST(SupervisorDisabled, TextsAreHeldBackWhileTheNoticeShows) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.service.waitStreams(1));
  h.service.send(event("disabled", revision('d'), "n1"));
  ASSERT_TRUE(h.reports.waitCount(1));
  // Counts the events handled so far. Since the steps below post nothing, waiting for this count
  // is what keeps them in order.
  std::size_t handled = 1;

  h.service.breakStream();  // a broken stream
  ASSERT_TRUE(h.waitHandled(++handled));
  // 45 s is the longest pause, so this step ends the pause whatever the back-off has reached.
  h.advanceWhenArmed(1, 45s);
  ASSERT_TRUE(h.service.waitStreams(2));
  h.service.breakStream(pe::unauthorized);  // a refused stream
  ASSERT_TRUE(h.waitHandled(++handled));
  h.advanceWhenArmed(1, 45s);
  ASSERT_TRUE(h.service.waitStreams(3));
  h.fetch.fail(pe::unauthorized);  // a refused fetch
  h.service.send(event("refresh", revision('e')));
  ASSERT_TRUE(h.waitHandled(++handled));
  h.fetch.fail(pe::unreachable);  // a failed fetch, which asks for a new stream
  // Sent on the third stream, which the refused fetch left open; only this failed fetch asks for a
  // new one.
  h.service.send(event("refresh", revision('f')));
  ASSERT_TRUE(h.waitHandled(++handled));
  // Two streams ended by breaking or refusal and the third was closed by the reconnect request.
  ASSERT_TRUE(h.service.waitEnded(3));
  h.advanceWhenArmed(1, 45s);
  ASSERT_TRUE(h.service.waitStreams(4));
  h.fetch.reply(subscriptionBody("ab"));
  h.failStarts(ee::coreExitedDuringStartup);  // a failed start, without "正在启动 VPN…"
  h.service.send(event("refresh", revision('g')));
  ASSERT_TRUE(h.waitHandled(++handled));
  // Five failures of different kinds later, the notice is still the only report.
  EXPECT_EQ(h.reports.texts(), Texts{"disabled:n1"});
}

TEST(SupervisorDisabled, SuccessfulRefreshStartsWithoutStartingTextAndClearsTheNotice) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.service.waitStreams(1));
  h.service.send(event("disabled", revision('d'), "n1"));
  // Sent right after the disabled event, so the notice and the restart are handled in the order
  // they were read. Only the success replaces the notice; the starting text is left out.
  h.service.send(event("refresh", revision('e')));
  ASSERT_TRUE(h.reports.waitCount(2));
  EXPECT_EQ(h.reports.texts(), (Texts{"disabled:n1", "VPN 已连接"}));
  EXPECT_NE(h.live(), nullptr);
  // With the notice gone, texts show again.
  h.core(0)->exit();
  ASSERT_TRUE(h.reports.waitCount(3));
  ASSERT_TRUE(h.service.waitEnded(1));
  h.advanceWhenArmed(1, 2s);
  ASSERT_TRUE(h.service.waitStreams(2));
  h.service.breakStream();
  EXPECT_EQ(h.reports.nth(4), "服务器推送连接中断，正在重新连接。");
}

TEST(SupervisorDisabled, GateDropsAQueuedRefreshAfterDisabled) {
  Harness h;
  // Keeps the first fetch in flight, so the next two events are read while the supervisor is busy
  // with a refresh.
  h.fetch.hold();
  h.start();
  ASSERT_TRUE(h.service.waitStreams(1));
  h.service.send(event("refresh", revision('a')));
  ASSERT_TRUE(h.fetch.waitCalls(1));
  // While that fetch runs, a refresh and then "disabled" are read.
  h.service.send(event("refresh", revision('b')));
  h.service.send(event("disabled", revision('d')));
  // Covers the cancelled refresh, the queued one and the disabled event. The queued refresh is
  // counted as handled although it is dropped without a fetch.
  ASSERT_TRUE(h.waitHandled(3));
  EXPECT_TRUE(h.fetch.sawCancel()) << "the fetch in flight is cancelled";
  EXPECT_EQ(h.fetch.calls().size(), 1u) << "the queued refresh is dropped";
  EXPECT_TRUE(h.cores().empty());
  // The cancelled fetch must not post a failure text; the notice is the only thing shown.
  EXPECT_EQ(h.reports.texts(), Texts{"disabled:⛔ 账号已停用"});
}

// --- the end of the run ----------------------------------------------------------------------

TEST(SupervisorEnded, CancelTearsDownAndNoTaskOutlivesTheRun) {
  Harness h;
  h.connect();
  // Taken before the cancel to show that the run had published its channel, so that finding null
  // afterwards means it was withdrawn.
  auto refresh = h.state.refreshChannel.load();
  ASSERT_NE(refresh, nullptr);
  h.cancel();
  EXPECT_TRUE(h.ended());
  EXPECT_EQ(h.live(), nullptr);
  EXPECT_EQ(h.core(0)->stops, 1);
  EXPECT_EQ(h.state.refreshChannel.load(), nullptr);
  // Neither the watchdog nor a pause of the reader may be left on the clock.
  EXPECT_EQ(h.clock.pendingTimers(), 0u);
  EXPECT_TRUE(h.service.allEnded()) << "the push reader and its stream task have ended";
  EXPECT_EQ(h.reports.count(), 2u);
}

TEST(SupervisorEnded, CancelDuringAFetchPostsNothing) {
  Harness h;
  h.fetch.hold();
  h.start();
  ASSERT_TRUE(h.service.waitStreams(1));
  h.service.send(event("refresh", revision('a')));
  ASSERT_TRUE(h.fetch.waitCalls(1));
  h.cancel();
  // The cancel reaches the fetch through its context. The fetch then ends without a result, but
  // the run is over, so no failure text is posted.
  EXPECT_TRUE(h.fetch.sawCancel());
  EXPECT_EQ(h.reports.count(), 0u);
  EXPECT_TRUE(h.cores().empty());
}

TEST(SupervisorEnded, RefreshChannelOfALaterRunIsLeftAlone) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.service.waitStreams(1));
  auto later = std::make_shared<app::SignalChannel>(1);
  // Stands for a newer run that has published its own channel while this one is still ending.
  h.state.refreshChannel.store(later);
  h.cancel();
  // On its way out a run may clear the slot only if its own channel is still in it; clearing it
  // blindly would cut the newer run off from update requests.
  EXPECT_EQ(h.state.refreshChannel.load(), later);
}

// --- the gate and the texts ------------------------------------------------------------------

TEST(RefreshGate, StartRunsOnlyInTheCurrentEpochAndAdvanceCancelsIt) {
  // An epoch is stamped when an event is read and checked when the refresh starts. Advancing it
  // therefore both cancels the refresh in flight and makes those stamped earlier but not yet
  // started fail at start.
  app::refreshGate gate;
  auto parent = base::Context::withCancel(base::Context::background());
  std::uint64_t e0 = gate.stamp(false);
  EXPECT_EQ(gate.stamp(false), e0) << "a stamp without advance keeps the epoch";

  // A start hands back whether it may run, a context derived from the parent, and a done function
  // to call at the end.
  auto first = gate.start(parent.ctx, e0);
  ASSERT_TRUE(first.ok);
  EXPECT_FALSE(first.ctx.err());
  std::uint64_t e1 = gate.stamp(true);
  EXPECT_EQ(e1, e0 + 1);
  EXPECT_TRUE(first.ctx.err()) << "the advance cancels the refresh in flight";
  // Calling done after the gate has already cancelled the context is allowed, so a caller can end
  // each start the same way.
  first.done();

  auto stale = gate.start(parent.ctx, e0);
  EXPECT_FALSE(stale.ok);
  // done can be called after a refused start too, and it must not touch the parent.
  stale.done();
  EXPECT_FALSE(parent.ctx.err()) << "a stale start hands back the given context untouched";

  // The epoch from the advancing stamp is the current one, so a refresh read after the advance is
  // allowed to run.
  auto second = gate.start(parent.ctx, e1);
  ASSERT_TRUE(second.ok);
  second.done();
  EXPECT_TRUE(second.ctx.err()) << "done cancels its own context";
  gate.stamp(true);  // nothing stored any more: nothing to cancel
  EXPECT_FALSE(parent.ctx.err());
  parent.cancel();
}

// The sentinel error is found inside wrapped and joined errors as well. In the joined case the
// controller error has no text of its own and the proxy error beside it supplies the message. An
// error without an entry, such as incompleteConfiguration, gets the general text that the core
// could not be started.
TEST(ConnectionMessage, MapsEngineAndFetchErrors) {
  struct Case {
    base::Error err;
    const char* want;
  } cases[] = {
      {ee::couldNotFetchProfile, "无法获取订阅，请检查网络和订阅状态。"},
      {ee::invalidConnectionProfile, "当前订阅无法启动，请检查配置或订阅状态。"},
      {ee::geodataUnavailable, "无法读取本机分流数据，请重新安装客户端。"},
      {ee::coreExitedDuringStartup, "VPN 内核在启动时退出。"},
      {ee::tunnelDidNotStart, "VPN 隧道未启动，请检查系统权限和网络。"},
      {base::wrapError("start", ee::tunnelDidNotStart), "VPN 隧道未启动，请检查系统权限和网络。"},
      {ee::noVerifiedDirectRoute, "无法核对订阅服务器的直连地址，请切换到规则模式。"},
      {ee::systemProxyFailed, "无法设置系统代理，请检查 Windows 代理设置。"},
      {ee::couldNotStartCore, "无法启动 VPN 核心。"},
      {pe::incompleteConfiguration, "无法启动 VPN 核心。"},
      {base::joinErrors({ee::controllerRequestFailed, ee::systemProxyFailed}),
       "无法设置系统代理，请检查 Windows 代理设置。"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::connectionMessage(c.err), c.want) << c.err.text();
}

}  // namespace
}  // namespace supervisortest
