#include "profile/fetch.h"

#include <gtest/gtest.h>

#include <string>

#include "profile/errors.h"
#include "profile/fake_http.h"
#include "profile/test_util.h"

namespace profile {
namespace {

using testing::FakeClient;
using testing::FakeReply;

FakeReply ok(std::string body) {
  FakeReply r;
  r.pieces = {{std::move(body), {}}};
  return r;
}

TEST(FetchWithClient, RefusedBeforeAnyRequest) {
  struct Case {
    std::string link;
    std::string kind;
    base::Error expected;
  } cases[] = {
      {"https://other.example:31877/sub/token", "windows", errors::invalidLink},
      {testing::link("/sub/token#x"), "windows", errors::invalidLink},
      {testing::link(), "linux", errors::invalidParameters},
      {testing::link(), "", errors::invalidParameters},
  };
  for (const Case& c : cases) {
    FakeClient client(ok(std::string(testing::minimalConfiguration)));
    auto got = fetch({}, client, c.link, c.kind);
    ASSERT_FALSE(got) << c.link;
    EXPECT_EQ(got.error(), c.expected);
    EXPECT_TRUE(client.requests.empty());
    EXPECT_EQ(Fetch({}, c.link, c.kind).error(), c.expected);
  }
}

TEST(FetchWithClient, Failures) {
  const base::Error transport = base::Error::wrap(net::errors::transport, "connection refused");
  struct Case {
    std::string name;
    FakeReply reply;
    base::Error expected;
  };
  auto sendFails = [](base::Error e) {
    FakeReply r;
    r.sendError = e;
    return r;
  };
  auto readFails = [](base::Error e) {
    FakeReply r = ok("proxies: [");
    r.readError = e;
    return r;
  };
  const Case cases[] = {
      {"request refused by the client", sendFails(net::errors::invalidRequest),
       errors::invalidLink},
      {"transport", sendFails(transport), errors::unreachable},
      {"time limit", sendFails(net::errors::timeout), errors::unreachable},
      {"canceled", sendFails(base::errors::canceled), errors::unreachable},
      {"body cut", readFails(transport), errors::unreachable},
      {"body over the limit",
       [] {
         FakeReply r;
         r.pieces = {{std::string(maxConfigurationSize, '#'), {}}, {"\n\n", {}}};
         return r;
       }(),
       errors::incompleteConfiguration},
      {"empty body", ok(""), errors::incompleteConfiguration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client(c.reply);
    auto got = fetch({}, client, testing::link(), "windows");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expected) << got.error().text();
  }
}

}  // namespace
}  // namespace profile
