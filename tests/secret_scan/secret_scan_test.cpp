// No copy of a secret is left in freed memory: the application password through the unlock
// request, the subscription link through the startup and configuration stores, and the
// controller secret through controller calls. Each operation runs under the freed-memory probe
// of this program, which searches every block given back to operator delete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/secret.h"
#include "engine/engine.h"
#include "engine/engine_env.h"
#include "freed_memory_probe.h"
#include "net/http.h"
#include "platform/ports.h"
#include "profile/errors.h"
#include "profile/fetch.h"
#include "profile/service.h"
#include "profile/unlock.h"
#include "profile/watch.h"
#include "state/configurations.h"
#include "state/startup.h"
#include "support/ports/fake_data_protection.h"
#include "support/ports/temp_dir.h"

namespace {

using ::testing::IsEmpty;

const base::Context bg = base::Context::background();

// Secrets are a marker repeated, so that any copy of 16 or more of their bytes holds the
// marker whole. The marker needs no escaping in JSON or in a URL.
constexpr std::string_view passwordMarker = "Pw9kQx4zRt";
constexpr std::string_view tokenMarker = "Zq7Xw3VpLm";

std::string repeated(std::string_view marker, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += marker;
  return out;
}

std::string link(const std::string& suffix = "") {
  return "https://" + std::string(profile::serviceHosts[0]) + ":" +
         std::to_string(profile::servicePort) + "/sub/" + repeated(tokenMarker, 6) + suffix;
}

// A client whose connections to the service's hosts go to a loopback port where nothing listens:
// a request is built, handed to the client and sent, and fails when connecting.
std::shared_ptr<net::Client> unreachableServiceClient(net::ClientOptions options) {
  options.connectLimit = std::chrono::seconds(5);
  options.proxy = net::ProxyMode::none;
  for (std::string_view host : profile::serviceHosts)
    options.testConnectTo.push_back(std::string(host) + ":" + std::to_string(profile::servicePort) +
                                    ":127.0.0.1:1");
  return net::newClient(std::move(options));
}

// The stores with a fake data protection and the real files.
struct StoreEnv {
  StoreEnv() {
    ports = platform::systemPorts();
    ports.protection = &protection;
  }
  testsupport::TempDir dir;
  testsupport::FakeDataProtection protection;
  platform::Ports ports;
};

TEST(FreedMemory, TheUnlockRequestLeavesNoCopyOfThePassword) {
  auto client = unreachableServiceClient(profile::unlockClientOptions());
  base::SecretBuffer password = base::SecretBuffer::copyOf(repeated(passwordMarker, 20));

  probe::watch({passwordMarker});
  const base::Error got = profile::verifyUnlock(bg, *client, password.view());
  const auto found = probe::stop();

  EXPECT_EQ(got, profile::errors::unlockUnavailable);
  EXPECT_GT(probe::scanned(), 0u);
  EXPECT_THAT(found, IsEmpty()) << "sizes of the freed blocks that held the password";
}

TEST(FreedMemory, TheFetchAndTheEventStreamLeaveNoCopyOfTheToken) {
  auto fetchClient = unreachableServiceClient(profile::fetchClientOptions());
  auto streamClient = unreachableServiceClient({});
  base::ManualClock clock;
  base::SecretBuffer subscription =
      base::SecretBuffer::copyOf(link("?target=x&name=" + repeated(tokenMarker, 2)));

  probe::watch({tokenMarker});
  auto fetched = profile::fetch(bg, *fetchClient, subscription.view(), "windows");
  const base::Error watched = profile::watch(bg, *streamClient, clock, subscription.view(),
                                             [](const profile::Event&) { return true; });
  const auto found = probe::stop();

  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), profile::errors::unreachable);
  EXPECT_EQ(watched, profile::errors::unreachable);
  EXPECT_THAT(found, IsEmpty()) << "sizes of the freed blocks that held the token";
}

TEST(FreedMemory, TheStartupStoreLeavesNoCopyOfTheLink) {
  StoreEnv env;
  state::StartupOptions options;
  options.enabled = true;
  options.intent = true;
  options.mode = "global";
  options.link = link();

  probe::watch({tokenMarker});
  const base::Error stored = state::storeStartup(env.ports, env.dir.path(), options);
  auto loaded = state::loadStartup(env.ports, env.dir.path());
  const bool same = loaded && *loaded == options;
  if (loaded) base::wipeAndClear(loaded->link);
  const auto found = probe::stop();
  base::wipeAndClear(options.link);

  EXPECT_FALSE(stored) << stored.text();
  EXPECT_TRUE(same);
  EXPECT_THAT(found, IsEmpty()) << "sizes of the freed blocks that held the link";
}

TEST(FreedMemory, TheConfigurationStoreLeavesNoCopyOfTheLinks) {
  StoreEnv env;
  state::NamedConfigurations list;
  for (int i = 1; i <= 5; ++i)
    list.push_back({"FerroWind " + std::to_string(i), link("-" + std::to_string(i)),
                    state::SavedTime{63'900'000'000, 120'000'000, 3600}});

  probe::watch({tokenMarker});
  const base::Error saved = state::saveNamedConfigurations(env.ports, env.dir.path(), list);
  auto loaded = state::loadNamedConfigurations(env.ports, env.dir.path());
  const bool same = loaded && *loaded == list;
  if (loaded)
    for (state::NamedConfiguration& entry : *loaded) base::wipeAndClear(entry.link);
  const auto found = probe::stop();
  for (state::NamedConfiguration& entry : list) base::wipeAndClear(entry.link);

  EXPECT_FALSE(saved) << saved.text();
  EXPECT_TRUE(same);
  EXPECT_THAT(found, IsEmpty()) << "sizes of the freed blocks that held a link";
}

// The application's side of the active link, zeroing what it replaces as the application does.
class WipingApp final : public state::ActiveSubscriptionState {
 public:
  explicit WipingApp(StoreEnv& env)
      : env_(env), subscription_(env.dir.file("subscription-v2.bin")) {}
  ~WipingApp() override {
    base::wipeAndClear(link);
    base::wipeAndClear(startup.link);
  }
  const platform::Ports& ports() const override { return env_.ports; }
  const std::string& dataDirectory() const override { return env_.dir.path(); }
  const std::string& subscriptionPath() const override { return subscription_; }
  const std::string& activeLink() const override { return link; }
  void setActiveLink(std::string value) override {
    base::wipeAndClear(link);
    link = std::move(value);
  }
  bool startupEnabled() const override { return true; }
  const state::StartupOptions& startupOptions() const override { return startup; }
  void setStartupOptions(state::StartupOptions options) override {
    base::wipeAndClear(startup.link);
    startup = std::move(options);
  }
  void startupDisabled() override {}

  std::string link;
  state::StartupOptions startup;

 private:
  StoreEnv& env_;
  std::string subscription_;
};

TEST(FreedMemory, ChangingTheActiveLinkLeavesNoCopyOfEitherLink) {
  StoreEnv env;
  WipingApp app(env);
  app.link = link();
  app.startup.enabled = app.startup.intent = true;
  app.startup.link = app.link;
  const std::string longer = link(repeated(tokenMarker, 3));

  probe::watch({tokenMarker});
  const base::Error changed = state::setLocalActiveSubscription(app, longer);
  const bool inStep = app.link == longer && app.startup.link == longer;
  const auto found = probe::stop();

  EXPECT_FALSE(changed) << changed.text();
  EXPECT_TRUE(inStep);
  EXPECT_THAT(found, IsEmpty()) << "sizes of the freed blocks that held a link";
}

TEST(FreedMemory, ControllerCallsLeaveNoCopyOfTheSecret) {
  enginetest::EngineEnv env;
  engine::EnginePorts ports = env.ports();
  ports.newHttpClient = nullptr;  // the product's clients, without the recording stand-in
  auto bound = base::Context::withTimeout(bg, base::realClock(), std::chrono::seconds(30));
  auto started = engine::startEngine(ports, bound.ctx, env.dir.path(), enginetest::subscription(),
                                     enginetest::testLink, {"rule", false, true});
  bound.cancel();
  ASSERT_TRUE(started) << started.error().text();
  engine::Engine& e = **started;
  const std::string_view secret = e.secret.view();
  ASSERT_EQ(secret.size(), 64u);

  // Three windows of the secret: a copy of 40 or more of its bytes holds one of them.
  probe::watch({secret.substr(0, 16), secret.substr(24, 16), secret.substr(48, 16)});
  base::Json reply;
  const base::Error read = e.request(bg, "GET", "/configs", &reply);
  const base::Error patched = e.patchRouting(bg, {"rule", false, true});
  auto groups = e.selectors(bg);
  const auto found = probe::stop();

  EXPECT_FALSE(read) << read.text();
  EXPECT_FALSE(patched) << patched.text();
  EXPECT_TRUE(groups);
  EXPECT_THAT(found, IsEmpty()) << "sizes of the freed blocks that held the secret";
  e.stop();
}

}  // namespace
