/*
 * Exercises the JSON side of the test server in both directions. Script text goes through
 * routesFromJson, which yields either a list of Route values or an error, and recorded requests go
 * through requestsToJson and are parsed again for checking. The last test covers generatedBody,
 * whose bytes depend only on their offset. The tests share no state and start no server.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/https_test_server.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(RouteJson, ReadsEveryField) {
  auto routes = routesFromJson(R"([
    {"method": "POST", "path": "/a/*", "status": 503, "headers": {"X-A": "1"},
     "contentType": "application/json", "body": "{}", "bodySize": 9437184,
     "pieces": ["p1", "p2"], "pieceSize": 512, "pieceDelayMs": 25, "chunked": true,
     "headerDelayMs": 100, "abortAfter": 4096, "hold": true, "redirect": "/b", "times": 2},
    {"path": "/plain", "headers": [["Set-Cookie", "a=1"], ["Set-Cookie", "b=2"]]}
  ])");
  ASSERT_TRUE(routes) << routes.error().text();
  ASSERT_EQ(routes->size(), 2u);
  const Route& r = (*routes)[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/a/*");
  EXPECT_EQ(r.status, 503);
  // An object is enough when the names differ. The second route uses an array of pairs, which can
  // repeat a name and keeps the order.
  EXPECT_EQ(r.headers, (std::vector<Header>{{"X-A", "1"}}));
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.bodySize, 9437184u);
  EXPECT_EQ(r.pieces, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(r.pieceSize, 512u);
  EXPECT_EQ(r.pieceDelay, 25ms);
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.headerDelay, 100ms);
  EXPECT_EQ(r.abortAfter, 4096u);
  EXPECT_TRUE(r.hold);
  EXPECT_EQ(r.redirect, "/b");
  EXPECT_EQ(r.times, 2);

  const Route& plain = (*routes)[1];
  EXPECT_EQ(plain.method, "GET") << "defaults as in Route";
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.contentType, "text/plain");
  // An absent size stays an empty optional, which differs from a size of 0.
  EXPECT_FALSE(plain.bodySize);
  EXPECT_FALSE(plain.abortAfter);
  EXPECT_EQ(plain.headers, (std::vector<Header>{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
}

TEST(RouteJson, BodyBase64GivesExactBytes) {
  struct Case {
    std::string base64;
    std::string bytes;
  };
  // Expected values that contain NUL carry an explicit length, since a plain literal would end at
  // the first zero byte. "AP8=" decodes to the two bytes 00 FF.
  const Case cases[] = {
      {"", ""},
      {"AP8=", std::string("\0\xff", 2)},
      {"AP8A", std::string("\0\xff\0", 3)},
      {"/w==", "\xff"},
  };
  for (const Case& c : cases) {
    auto routes = routesFromJson(R"([{"path": "/", "bodyBase64": ")" + c.base64 + R"("}])");
    ASSERT_TRUE(routes) << c.base64 << ": " << routes.error().text();
    EXPECT_EQ((*routes)[0].body, c.bytes) << c.base64;
  }
}

TEST(RouteJson, RejectsBadScripts) {
  // One kind of mistake per entry: no JSON, no array, an element that is no object, no path, an
  // unknown key, wrong value types, base64 of a wrong length or alphabet, and a negative size. A
  // misspelt key must fail, because ignoring it would leave the default in place unnoticed.
  const char* cases[] = {
      "",
      "{\"path\": \"/\"}",
      "[1]",
      "[{}]",
      R"([{"path": "/", "stauts": 200}])",
      R"([{"path": "/", "status": "200"}])",
      R"([{"path": "/", "headers": [["only-name"]]}])",
      R"([{"path": "/", "headers": {"X": 1}}])",
      R"([{"path": "/", "bodyBase64": "abc"}])",
      R"([{"path": "/", "bodyBase64": "a*c="}])",
      R"([{"path": "/", "bodySize": -1}])",
  };
  for (const char* text : cases) {
    auto routes = routesFromJson(text);
    ASSERT_FALSE(routes) << text;
    EXPECT_TRUE(is(routes.error(), errors::badRouteJson)) << text << ": " << routes.error().text();
  }
}

TEST(RouteJson, WritesRequestsForOtherProcesses) {
  RecordedRequest rec;
  rec.sequence = 7;
  rec.tls = true;
  rec.method = "POST";
  rec.path = "/a%20b";
  rec.query = "x=1";
  rec.headers = {{"Accept", "a"}, {"X-Multi", "1"}, {"x-multi", "2"}};
  rec.body = std::string("ok\xff", 3);
  RecordedRequest plain;
  plain.sequence = 8;

  Json doc = Json::parse(requestsToJson({rec, plain}));
  ASSERT_EQ(doc.size(), 2u);
  const Json& first = doc[0];
  EXPECT_EQ(first["sequence"], 7);
  EXPECT_EQ(first["scheme"], "https");
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/a%20b");
  EXPECT_EQ(first["query"], "x=1");
  // Names are lowercased, and values whose names then coincide are joined in order, so X-Multi: 1
  // and x-multi: 2 become "1, 2".
  EXPECT_EQ(first["headers"], (Json{{"accept", "a"}, {"x-multi", "1, 2"}}));
  EXPECT_EQ(first["body"], "ok\xEF\xBF\xBD") << "a byte that is not UTF-8 becomes U+FFFD";
  // The text form loses the byte FF, so exact comparisons need this field: 6F 6B FF encodes to
  // "b2v/".
  EXPECT_EQ(first["bodyBase64"], "b2v/");
  EXPECT_EQ(doc[1]["scheme"], "http");
  EXPECT_EQ(doc[1]["headers"], Json::object());
}

TEST(GeneratedBody, SlicesAgreeWithTheWhole) {
  const std::string whole = generatedBody(0, 1000);
  ASSERT_EQ(whole.size(), 1000u);
  EXPECT_EQ(whole.substr(0, 17), "0000000000000000 ");
  EXPECT_EQ(whole.substr(64, 17), "0000000000000064 ");
  // A line is 64 bytes: 16 digits, a space, 46 filler bytes and the newline at index 63. The loop
  // covers the 15 full lines in 1000 bytes and skips the 40-byte rest.
  for (std::size_t line = 0; line + 64 <= whole.size(); line += 64) {
    EXPECT_EQ(whole[line + 63], '\n') << line;
  }
  EXPECT_NE(whole.substr(17, 46), whole.substr(64 + 17, 46)) << "lines differ beyond the offset";
  // {63, 2} takes a newline and the first digit of the next line; {0, 0} must give an empty
  // string.
  const std::pair<std::size_t, std::size_t> slices[] = {{0, 0},     {0, 1},   {63, 2}, {64, 64},
                                                        {100, 500}, {999, 1}, {1, 999}};
  for (auto [offset, length] : slices) {
    EXPECT_EQ(generatedBody(offset, length), whole.substr(offset, length))
        << offset << "+" << length;
  }
  EXPECT_EQ(generatedBody(64ull * 1000000, 17), "0000000064000000 ");
}

}  // namespace
}  // namespace testsupport
