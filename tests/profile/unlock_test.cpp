#include "profile/unlock.h"

#include <gtest/gtest.h>

#include <string>

#include "profile/errors.h"
#include "profile/fake_http.h"
#include "profile/service.h"

namespace profile {
namespace {

using testing::FakeClient;
using testing::FakeReply;

FakeReply status(int code) {
  FakeReply r;
  r.status = code;
  r.pieces = {{"reply body that is never read", {}}};
  return r;
}

TEST(VerifyUnlock, PasswordBounds) {
  struct Case {
    std::string name;
    std::string password;
    bool sent;
  } cases[] = {
      {"one byte", "x", true},
      {"512 bytes", std::string(512, 'p'), true},
      {"512 bytes of Chinese",
       [] {
         std::string s;
         while (s.size() + 3 <= 510) s += "密";
         return s + "pp";
       }(),
       true},
      {"spaces kept", "  pass word  ", true},
      {"empty", "", false},
      {"513 bytes", std::string(513, 'p'), false},
      {"invalid UTF-8", "pass\xff", false},
      {"truncated sequence", "pass\xe5\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client(status(204));
    base::Error e = verifyUnlock({}, client, c.password);
    if (c.sent) {
      EXPECT_FALSE(e) << e.text();
      ASSERT_EQ(client.requests.size(), 1u);
      EXPECT_EQ(client.requests[0].body, R"({"password":")" + c.password + R"("})");
    } else {
      EXPECT_EQ(e, errors::invalidPassword);
      EXPECT_TRUE(client.requests.empty());
      // The module's own entry refuses before it makes any connection.
      EXPECT_EQ(VerifyUnlockPassword({}, c.password), errors::invalidPassword);
    }
  }
}

TEST(VerifyUnlock, Request) {
  FakeClient client(status(204));
  ASSERT_FALSE(verifyUnlock({}, client, "a\"b\\c<>&\n"));
  ASSERT_EQ(client.requests.size(), 1u);
  const auto& sent = client.requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://" + std::string(serviceHosts[0]) + ":" +
                          std::to_string(servicePort) + "/vpn-unlock/v1");
  EXPECT_EQ(sent.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(sent.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(sent.body, R"({"password":"a\"b\\c\u003c\u003e\u0026\n"})");
}

TEST(VerifyUnlock, StatusMap) {
  struct Case {
    int status;
    base::Error expected;
  } cases[] = {
      {204, {}},
      {200, errors::unlockUnavailable},
      {302, errors::unlockUnavailable},
      {400, errors::invalidPassword},
      {401, errors::wrongPassword},
      {403, errors::unlockUnavailable},
      {404, errors::unlockUnavailable},
      {429, errors::tooManyAttempts},
      {500, errors::unlockUnavailable},
      {503, errors::unlockUnavailable},
  };
  for (const Case& c : cases) {
    FakeClient client(status(c.status));
    EXPECT_EQ(verifyUnlock({}, client, "password"), c.expected) << c.status;
    EXPECT_TRUE(client.bodyClosed) << c.status;
  }
}

TEST(VerifyUnlock, SendFailures) {
  const base::Error failures[] = {
      net::errors::invalidRequest,
      base::Error::wrap(net::errors::transport, "connection refused"),
      net::errors::timeout,
      base::errors::canceled,
  };
  for (const base::Error& failure : failures) {
    FakeReply reply;
    reply.sendError = failure;
    FakeClient client(reply);
    EXPECT_EQ(verifyUnlock({}, client, "password"), errors::unlockUnavailable) << failure.text();
  }
}

}  // namespace
}  // namespace profile
