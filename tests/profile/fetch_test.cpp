/*
 * Runs fetch and fetchSubscription against scripted HTTP replies and checks which error each kind
 * of failure turns into. A table row supplies the link, the client kind or the reply, and a fresh
 * FakeClient for each row plays the reply and records what was sent, so rows cannot affect each
 * other. A client that cancels the context at the end of the body covers a fetch that ends between
 * the last byte and the check. The last test compares the returned bytes, tree and fingerprint
 * with the text that was served.
 */
#include "profile/fetch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "profile/errors.h"
#include "profile/fake_http.h"
#include "profile/test_util.h"

namespace profile {
namespace {

using testing::FakeClient;
using testing::FakeReply;

// A reply with status 200 and the whole body in one piece. An empty body gives a piece of zero
// bytes, which the fake body steps over before it reports the end with 0.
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
    // The reply itself is good, so the error comes from the check of the link or the kind, and the
    // empty request list shows that it came before the send.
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
  // Fails in send, so there is no response and no body to read.
  auto sendFails = [](base::Error e) {
    FakeReply r;
    r.sendError = e;
    return r;
  };
  // The ten bytes of text are delivered first; the error follows on a later read, as when a
  // connection breaks in mid-body.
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
         // The first piece fills the limit exactly and the second goes two bytes beyond it.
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

// The refresh deadline passes just as the last byte arrives: the check of the reply, which costs
// seconds for a hostile subscription near 8 MiB, then runs past it. The fetch must not hand on
// a result its context no longer wants.
class EndsWithTheBody final : public net::Client {
 public:
  EndsWithTheBody(FakeReply reply, base::CancelFunc cancel)
      : inner_(std::move(reply)), cancel_(std::move(cancel)) {}
  base::Result<net::Response> send(const base::Context& ctx, net::Request request) override {
    auto response = inner_.send(ctx, std::move(request));
    // A failed send holds no response to wrap, so the body is replaced only on success.
    if (response) response->body = std::make_unique<Body>(std::move(response->body), cancel_);
    return response;
  }

 private:
  class Body final : public net::Body {
   public:
    Body(std::unique_ptr<net::Body> inner, base::CancelFunc cancel)
        : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
    base::Result<std::size_t> read(std::uint8_t* out, std::size_t n) override {
      auto got = inner_->read(out, n);
      // The inner body has checked the context before it returns 0, so the data arrives whole and
      // the cancel is first seen by what follows the read.
      if (got && *got == 0) cancel_();
      return got;
    }
    void close() override { inner_->close(); }

   private:
    std::unique_ptr<net::Body> inner_;
    base::CancelFunc cancel_;
  };

  FakeClient inner_;
  base::CancelFunc cancel_;
};

TEST(FetchWithClient, AContextThatEndsDuringTheCheckEndsTheFetch) {
  for (bool keepTree : {false, true}) {
    SCOPED_TRACE(keepTree ? "fetchSubscription" : "fetch");
    auto scope = base::Context::withCancel(base::Context::background());
    EndsWithTheBody client(ok(std::string(testing::minimalConfiguration)), scope.cancel);
    // The two calls return different types, so only the error is kept; a fetch that succeeded
    // would leave it empty and fail the comparison.
    base::Error err;
    if (keepTree) {
      auto got = fetchSubscription(scope.ctx, client, testing::link(), "windows");
      if (!got) err = got.error();
    } else {
      auto got = fetch(scope.ctx, client, testing::link(), "windows");
      if (!got) err = got.error();
    }
    EXPECT_EQ(err, errors::unreachable) << err.text();
  }
}

TEST(FetchWithClient, TheSubscriptionComesWithTheTreeItsCheckRead) {
  FakeClient client(ok(std::string(testing::minimalConfiguration)));
  auto got = fetchSubscription({}, client, testing::link(), "windows");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->bytes().text(), testing::minimalConfiguration);
  ASSERT_TRUE(got->hasTree());
  EXPECT_EQ(got->tree().find("proxies")->size(), 1u);
  EXPECT_EQ(Fingerprint(got->tree()), Fingerprint(testing::minimalConfiguration));
}

}  // namespace
}  // namespace profile
