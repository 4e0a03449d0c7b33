#include "base/url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace base {

// Readable failures.
void PrintTo(const Url& u, std::ostream* os) {
  *os << "{scheme=" << quote(u.scheme) << " opaque=" << quote(u.opaque);
  if (u.user)
    *os << " user=" << quote(u.user->username)
        << (u.user->passwordSet ? " password=" + quote(u.user->password) : std::string());
  *os << " host=" << quote(u.host) << " path=" << quote(u.path) << " rawPath=" << quote(u.rawPath)
      << " omitHost=" << u.omitHost << " forceQuery=" << u.forceQuery
      << " rawQuery=" << quote(u.rawQuery) << " fragment=" << quote(u.fragment)
      << " rawFragment=" << quote(u.rawFragment) << " hasFragment=" << u.hasFragment << "}";
}

void PrintTo(const Query& q, std::ostream* os) {
  *os << "{";
  for (const auto& [k, vs] : q.entries()) {
    *os << quote(k) << ":[";
    for (const auto& v : vs) *os << quote(v) << ",";
    *os << "] ";
  }
  *os << "}";
}

namespace {

struct ParseCase {
  std::string_view in;
  Url want;
  std::string_view written;  // toString(); empty for the input itself
};

UserInfo user(std::string name) {
  return UserInfo{std::move(name), "", false};
}
UserInfo user(std::string name, std::string password) {
  return UserInfo{std::move(name), std::move(password), true};
}

const std::vector<ParseCase>& parseCases() {
  static const std::vector<ParseCase> cases = {
      {"http://www.google.com", {.scheme = "http", .host = "www.google.com"}, ""},
      {"http://www.google.com/", {.scheme = "http", .host = "www.google.com", .path = "/"}, ""},
      {"http://www.google.com/file%20one%26two",
       {.scheme = "http",
        .host = "www.google.com",
        .path = "/file one&two",
        .rawPath = "/file%20one%26two"},
       ""},
      // An empty fragment is noticed but not written back.
      {"http://www.google.com/#",
       {.scheme = "http", .host = "www.google.com", .path = "/", .hasFragment = true},
       "http://www.google.com/"},
      {"ftp://webmaster@www.google.com/",
       {.scheme = "ftp", .user = user("webmaster"), .host = "www.google.com", .path = "/"},
       ""},
      {"ftp://john%20doe@www.google.com/",
       {.scheme = "ftp", .user = user("john doe"), .host = "www.google.com", .path = "/"},
       ""},
      {"http://www.google.com/?",
       {.scheme = "http", .host = "www.google.com", .path = "/", .forceQuery = true},
       ""},
      {"http://www.google.com/?foo=bar?",
       {.scheme = "http", .host = "www.google.com", .path = "/", .rawQuery = "foo=bar?"},
       ""},
      {"http://www.google.com/a%20b?q=c+d",
       {.scheme = "http", .host = "www.google.com", .path = "/a b", .rawQuery = "q=c+d"},
       ""},
      {"http:www.google.com/?q=go+language",
       {.scheme = "http", .opaque = "www.google.com/", .rawQuery = "q=go+language"},
       ""},
      {"mailto:/webmaster@golang.org",
       {.scheme = "mailto", .path = "/webmaster@golang.org", .omitHost = true},
       ""},
      {"mailto:webmaster@golang.org", {.scheme = "mailto", .opaque = "webmaster@golang.org"}, ""},
      {"MaIlTo:webmaster@golang.org",
       {.scheme = "mailto", .opaque = "webmaster@golang.org"},
       "mailto:webmaster@golang.org"},
      {"magnet:?xt=urn:btih:c12fe1c06bba&dn",
       {.scheme = "magnet", .rawQuery = "xt=urn:btih:c12fe1c06bba&dn"},
       ""},
      {"/foo?query=http://bad", {.path = "/foo", .rawQuery = "query=http://bad"}, ""},
      {"//foo", {.host = "foo"}, ""},
      {"//user@foo/path?a=b",
       {.user = user("user"), .host = "foo", .path = "/path", .rawQuery = "a=b"},
       ""},
      {"///threeslashes", {.path = "///threeslashes"}, ""},
      {"a/b/c", {.path = "a/b/c"}, ""},
      {"http://user:password@google.com",
       {.scheme = "http", .user = user("user", "password"), .host = "google.com"},
       ""},
      {"http://user:@google.com",
       {.scheme = "http", .user = user("user", ""), .host = "google.com"},
       ""},
      {"http://j@ne:password@google.com",
       {.scheme = "http", .user = user("j@ne", "password"), .host = "google.com"},
       "http://j%40ne:password@google.com"},
      {"http://jane:p@ssword@google.com/p@th?q=@go",
       {.scheme = "http",
        .user = user("jane", "p@ssword"),
        .host = "google.com",
        .path = "/p@th",
        .rawQuery = "q=@go"},
       "http://jane:p%40ssword@google.com/p@th?q=@go"},
      {"http://%3Fam:pa%3Fsword@google.com",
       {.scheme = "http", .user = user("?am", "pa?sword"), .host = "google.com"},
       ""},
      {"http://www.google.com/?q=go+language#foo&bar",
       {.scheme = "http",
        .host = "www.google.com",
        .path = "/",
        .rawQuery = "q=go+language",
        .fragment = "foo&bar",
        .hasFragment = true},
       ""},
      {"http://www.google.com/?q=go+language#foo%26bar",
       {.scheme = "http",
        .host = "www.google.com",
        .path = "/",
        .rawQuery = "q=go+language",
        .fragment = "foo&bar",
        .rawFragment = "foo%26bar",
        .hasFragment = true},
       ""},
      {"file:///home/adg/rabbits", {.scheme = "file", .path = "/home/adg/rabbits"}, ""},
      {"file:///C:/FooBar/Baz.txt", {.scheme = "file", .path = "/C:/FooBar/Baz.txt"}, ""},
      // Capital scheme and host: the scheme is lowered, the host kept as written.
      {"HTTPS://A.Example:31877/sub/Tok_1",
       {.scheme = "https", .host = "A.Example:31877", .path = "/sub/Tok_1"},
       "https://A.Example:31877/sub/Tok_1"},
      {"http://192.168.0.1:8080/", {.scheme = "http", .host = "192.168.0.1:8080", .path = "/"}, ""},
      {"http://192.168.0.2:/foo", {.scheme = "http", .host = "192.168.0.2:", .path = "/foo"}, ""},
      {"http://[fe80::1]:8080/", {.scheme = "http", .host = "[fe80::1]:8080", .path = "/"}, ""},
      {"http://[::ffff:1.2.3.4]/", {.scheme = "http", .host = "[::ffff:1.2.3.4]", .path = "/"}, ""},
      {"http://[fe80::1%25en0]:8080/",
       {.scheme = "http", .host = "[fe80::1%en0]:8080", .path = "/"},
       ""},
      {"http://[fe80::1%25%65%6e%301-._~]/",
       {.scheme = "http", .host = "[fe80::1%en01-._~]", .path = "/"},
       "http://[fe80::1%25en01-._~]/"},
      {"tcp://[2020::2020:20:2020:2020%25Windows%20Loves%20Spaces]:2020",
       {.scheme = "tcp", .host = "[2020::2020:20:2020:2020%Windows Loves Spaces]:2020"},
       ""},
      // Without brackets the last colon starts the port.
      {"http://2b01:e34:ef40:7730:8e70:5aff:fefe:edac:8080/foo",
       {.scheme = "http", .host = "2b01:e34:ef40:7730:8e70:5aff:fefe:edac:8080", .path = "/foo"},
       ""},
      {"http://rest.rsc.io/foo%2fbar/baz%2Fquux?alt=media",
       {.scheme = "http",
        .host = "rest.rsc.io",
        .path = "/foo/bar/baz/quux",
        .rawPath = "/foo%2fbar/baz%2Fquux",
        .rawQuery = "alt=media"},
       ""},
      {"mysql://a,b,c/bar", {.scheme = "mysql", .host = "a,b,c", .path = "/bar"}, ""},
      {"scheme://!$&'()*+,;=hello!:1/path",
       {.scheme = "scheme", .host = "!$&'()*+,;=hello!:1", .path = "/path"},
       ""},
      {"http://host/!$&'()*+,;=:@[hello]",
       {.scheme = "http",
        .host = "host",
        .path = "/!$&'()*+,;=:@[hello]",
        .rawPath = "/!$&'()*+,;=:@[hello]"},
       ""},
      {"http://example.com/oid/[order_id]",
       {.scheme = "http",
        .host = "example.com",
        .path = "/oid/[order_id]",
        .rawPath = "/oid/[order_id]"},
       ""},
      // A raw path that is not a valid escaping is not reused.
      {"http://x/a b",
       {.scheme = "http", .host = "x", .path = "/a b", .rawPath = "/a b"},
       "http://x/a%20b"},
      // A path that would read back as an authority keeps its second slash escaped.
      {"%2F/a b", {.path = "//a b", .rawPath = "%2F/a b"}, "/%2Fa%20b"},
      {"http:/%2F/x y",
       {.scheme = "http", .path = "///x y", .rawPath = "/%2F/x y", .omitHost = true},
       "http:/%2F/x%20y"},
      {"http://[fe80::1%25%C3%A9]/", {.scheme = "http", .host = "[fe80::1%é]", .path = "/"}, ""},
      {"http://hello.世界.com/foo",
       {.scheme = "http", .host = "hello.世界.com", .path = "/foo"},
       "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"http://hello.%e4%b8%96%e7%95%8c.com/foo",
       {.scheme = "http", .host = "hello.世界.com", .path = "/foo"},
       "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"http://example.com//foo", {.scheme = "http", .host = "example.com", .path = "//foo"}, ""},
      {"myscheme://authority<\"hi\">/foo",
       {.scheme = "myscheme", .host = "authority<\"hi\">", .path = "/foo"},
       ""},
      {"*", {.path = "*"}, ""},
      {"", {}, ""},
  };
  return cases;
}

TEST(ParseUrl, TableOfUrls) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(quote(c.in));
    auto u = parseUrl(c.in);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(*u, c.want);
    std::string written = u->toString();
    EXPECT_EQ(written, c.written.empty() ? c.in : c.written);
    // What was written reads back as the same URL.
    auto again = parseUrl(written);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->toString(), written);
    EXPECT_EQ(again->path, u->path);
    EXPECT_EQ(again->host, u->host);
    EXPECT_EQ(again->user, u->user);
    EXPECT_EQ(again->rawQuery, u->rawQuery);
    EXPECT_EQ(again->fragment, u->fragment);
  }
}

TEST(ParseUrl, RefusesMalformedUrls) {
  struct Case {
    std::string_view in;
    const Error& kind;
  };
  const Case cases[] = {
      {"http://[::1", urlErrors::invalidHost},
      {"http://[::1]a", urlErrors::invalidHost},
      {"http://[::1]%23", urlErrors::invalidHost},
      {"http://[1.2.3.4]/", urlErrors::invalidHost},  // brackets hold IPv6 only
      {"http://[example.com]/", urlErrors::invalidHost},
      {"http://[fe80::1%en0]/", urlErrors::invalidEscape},  // the zone needs %25
      {"http://[fe80::1%25%10]/", urlErrors::invalidEscape},
      {"http://x:namedport", urlErrors::invalidHost},
      {"https://a.example:-1/", urlErrors::invalidHost},
      {"http://a b.com/", urlErrors::invalidHost},
      {"http://a{b}.com/", urlErrors::invalidHost},
      {"http://%41:8080/", urlErrors::invalidEscape},  // hosts escape only non-ASCII
      {"http://192.168.0.1%2F/", urlErrors::invalidEscape},
      {"http://foo.com/%zz", urlErrors::invalidEscape},
      {"http://foo.com/%2", urlErrors::invalidEscape},
      {"http://foo.com/%", urlErrors::invalidEscape},
      {"%", urlErrors::invalidEscape},
      {"http://user%zz@host/", urlErrors::invalidEscape},
      {"http://x/#a%zz", urlErrors::invalidEscape},
      {"http://x/\x7f", urlErrors::controlCharacter},
      {"http://x/a\nb", urlErrors::controlCharacter},
      {"http://x/?a=\tb", urlErrors::controlCharacter},
      {":foo", urlErrors::missingScheme},
      {"1a:b", urlErrors::colonInFirstSegment},
      {"cache_object:foo/bar", urlErrors::colonInFirstSegment},
      {"http://us er@host/", urlErrors::invalidUserinfo},
      {"http://usé@host/", urlErrors::invalidUserinfo},
      {"http://a\"b@host/", urlErrors::invalidUserinfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    auto u = parseUrl(c.in);
    ASSERT_FALSE(u);
    EXPECT_TRUE(is(u.error(), c.kind)) << u.error().text();
  }
  EXPECT_EQ(parseUrl("http://foo.com/%zzx").error().text(),
            "parse \"http://foo.com/%zzx\": invalid URL escape \"%zz\"");
  EXPECT_EQ(parseUrl("http://a b/#x").error().text(),
            "parse \"http://a b/\": invalid character \" \" in host name");
}

TEST(Url, HostnameAndPort) {
  struct Case {
    std::string_view in, hostname, port;
  };
  const Case cases[] = {
      {"http://x:80/", "x", "80"},
      {"http://x/", "x", ""},
      {"http://x:/", "x", ""},
      {"http://[1:2::3:4]:8080", "1:2::3:4", "8080"},
      {"http://[::1]", "::1", ""},
      {"http://[fe80::1%25en0]:8080/", "fe80::1%en0", "8080"},
      {"https://A.Example:31877/sub/x", "A.Example", "31877"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseUrl(c.in);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
  }
}

TEST(Url, RequestUri) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"http://example.com", "/"},
      {"http://example.com/a b?q=1", "/a%20b?q=1"},
      {"http://example.com/a%2Fb", "/a%2Fb"},
      {"http://example.com/?", "/?"},
      {"mailto:a@b.example?subject=x", "a@b.example?subject=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseUrl(c.in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->requestUri(), c.want);
  }
}

Query queryOf(std::initializer_list<std::pair<std::string, std::vector<std::string>>> entries) {
  Query q;
  for (const auto& [k, vs] : entries)
    for (const auto& v : vs) q.add(k, v);
  return q;
}

TEST(ParseQuery, FormEncodedPairs) {
  struct Case {
    std::string_view in;
    Query want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1", queryOf({{"a", {"1"}}})},
      {"a=1&b=2", queryOf({{"a", {"1"}}, {"b", {"2"}}})},
      {"a=1&a=2&a=banana", queryOf({{"a", {"1", "2", "banana"}}})},
      {"b=1&a=2&b=3", queryOf({{"b", {"1", "3"}}, {"a", {"2"}}})},  // first-seen key order
      {"ascii=%3Cdoc%3E&tilde=~&empty=",
       queryOf({{"ascii", {"<doc>"}}, {"tilde", {"~"}}, {"empty", {""}}})},
      {"a+b=c+d%2B", queryOf({{"a b", {"c d+"}}})},
      {"&&a=1&&", queryOf({{"a", {"1"}}})},
      {"a", queryOf({{"a", {""}}})},
      {"a=b=c", queryOf({{"a", {"b=c"}}})},
      {"=x", queryOf({{"", {"x"}}})},
      {"x=%E4%B8%96", queryOf({{"x", {"世"}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    auto q = parseQuery(c.in);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(*q, c.want);
  }
}

TEST(ParseQuery, RefusesSemicolonsAndBadEscapes) {
  struct Case {
    std::string_view in;
    const Error& kind;
  };
  const Case cases[] = {
      {"a;b", urlErrors::semicolonInQuery},
      {"a=1;b=2", urlErrors::semicolonInQuery},
      {"a=1&b=2;c=3", urlErrors::semicolonInQuery},
      {"a=%zz", urlErrors::invalidEscape},
      {"a%=1", urlErrors::invalidEscape},
      {"a=%2", urlErrors::invalidEscape},
      {"x=1&a=%zz&b=2;", urlErrors::semicolonInQuery},  // a semicolon error is the one reported
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    auto q = parseQuery(c.in);
    ASSERT_FALSE(q);
    EXPECT_TRUE(is(q.error(), c.kind)) << q.error().text();
  }
  // The lenient view of a URL keeps the well-formed pairs.
  auto u = parseUrl("https://h.example/p?a=1&b=%zz&c=2;d&e=3");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->query(), queryOf({{"a", {"1"}}, {"e", {"3"}}}));
}

TEST(Query, EncodeSortsKeysAndEscapes) {
  struct Case {
    Query q;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {queryOf({{"q", {"puppies"}}, {"oe", {"utf8"}}}), "oe=utf8&q=puppies"},
      {queryOf({{"q", {"dogs", "&", "7"}}}), "q=dogs&q=%26&q=7"},
      {queryOf({{"c", {"c1", "c2"}}, {"a", {"a1", "a2"}}, {"b", {"b1"}}}),
       "a=a1&a=a2&b=b1&c=c1&c=c2"},
      {queryOf({{"q", {"go language"}}, {"é", {"~*"}}}), "q=go+language&%C3%A9=~%2A"},
      {queryOf({{"", {""}}}), "="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(c.q.encode(), c.want);
  }
}

TEST(Query, SetAddRemove) {
  Query q = queryOf({{"a", {"1", "2"}}, {"b", {"3"}}});
  EXPECT_EQ(q.get("a"), "1");
  EXPECT_EQ(q.get("missing"), "");
  EXPECT_EQ(q.values("missing"), nullptr);
  q.set("a", "9");
  EXPECT_EQ(*q.values("a"), std::vector<std::string>{"9"});
  q.add("c", "4");
  q.remove("b");
  EXPECT_FALSE(q.has("b"));
  EXPECT_EQ(q.encode(), "a=9&c=4");
  EXPECT_EQ(q.size(), 2u);
}

TEST(Query, SubscriptionRequestRewrite) {
  // The fetch drops "target" and replaces its own keys, then writes the query sorted.
  auto u = parseUrl("HTTPS://A.example:31877/sub/tok?format=yaml&target=x&b=1&client=ios");
  ASSERT_TRUE(u);
  Query q = u->query();
  q.remove("target");
  q.set("format", "clash");
  q.set("client", "desktop");
  q.set("refresh", "0");
  u->rawQuery = q.encode();
  EXPECT_EQ(u->toString(),
            "https://A.example:31877/sub/tok?b=1&client=desktop&format=clash&refresh=0");
}

TEST(Escaping, QueryAndPathComponents) {
  struct Case {
    std::string_view in, query, path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"abc+def", "abc%2Bdef", "abc+def"},
      {"🚀 Proxy", "%F0%9F%9A%80+Proxy", "%F0%9F%9A%80%20Proxy"},
      {" ?&=#+%!<>#\"{}|\\^[]`☺\t:/@$'()*,;",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28"
       "%29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C"
       "%3B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(queryEscape(c.in), c.query);
    EXPECT_EQ(pathEscape(c.in), c.path);
    EXPECT_EQ(queryUnescape(c.query).value_or("<error>"), c.in);
    EXPECT_EQ(pathUnescape(c.path).value_or("<error>"), c.in);
  }
}

TEST(Escaping, Unescape) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view query, path;
  };
  const Case cases[] = {
      {"1%41", true, "1A", "1A"},  {"1%41%42%43", true, "1ABC", "1ABC"},
      {"%4a", true, "J", "J"},     {"%6F", true, "o", "o"},
      {"a+b", true, "a b", "a+b"}, {"a%20b", true, "a b", "a b"},
      {"%", false, "", ""},        {"%a", false, "", ""},
      {"%1", false, "", ""},       {"123%45%6", false, "", ""},
      {"%zzzzz", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    auto q = queryUnescape(c.in);
    auto p = pathUnescape(c.in);
    ASSERT_EQ(q.has_value(), c.ok);
    ASSERT_EQ(p.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*q, c.query);
      EXPECT_EQ(*p, c.path);
    } else {
      EXPECT_TRUE(is(q.error(), urlErrors::invalidEscape));
    }
  }
  EXPECT_EQ(queryUnescape("%zzzzz").error().text(), "invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace base
