/*
 * Pins which subscription links, origins and client kinds are accepted, through tables of input
 * and expected result. The inputs are built from the service hosts, the service port and the
 * shared link helper, so the tables follow a change of those constants. An accepted link goes
 * through ValidateURL twice to show that its normal form is stable. A separate test tries a host
 * with a letter that only Unicode case folding would turn into ASCII.
 */
#include "profile/link.h"

#include <gtest/gtest.h>

#include "profile/errors.h"
#include "profile/service.h"
#include "profile/test_util.h"

namespace profile {
namespace {

using testing::link;
using testing::origin;

struct LinkCase {
  std::string name;
  std::string input;
  // The normalised link; empty when the input must be refused.
  std::string expected;
};

// Works on ASCII letters alone: 'a' is 97 and 'A' is 65, hence the 32. Digits, dots and dashes
// stay as they are, and the locale has no say, as it would with std::toupper.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

std::string portText() {
  return std::to_string(servicePort);
}

// The accepted forms come first, then the refused ones. Normalising lowers the scheme and drops
// white space around the link, the ideographic space U+3000 included; the case of the host, the
// order of the query keys and the escapes stay as written.
std::vector<LinkCase> linkCases() {
  const std::string host = std::string(serviceHosts[0]);
  // The longest token accepted; a refused row adds one letter to make 129.
  const std::string token128(128, 'a');
  // A link of exactly 4096 bytes, by the length of a query value.
  const std::string base = link("/sub/t?a=");
  // A base of 50 bytes would get 4046 times 'x'. The base must not be longer than 4096, or the
  // unsigned subtraction wraps. The limit counts the link without surrounding white space: four
  // spaces more are accepted, one 'x' more is not.
  const std::string at4096 = base + std::string(4096 - base.size(), 'x');
  return {
      {"plain", link(), link()},
      {"second host", link("/sub/token", 1), link("/sub/token", 1)},
      {"third host", link("/sub/token", 2), link("/sub/token", 2)},
      {"scheme in capitals", "HTTPS://" + host + ":" + portText() + "/sub/token", link()},
      {"host in capitals", "https://" + upper(host) + ":" + portText() + "/sub/token",
       "https://" + upper(host) + ":" + portText() + "/sub/token"},
      {"surrounding white space", " \t\n" + link() + "\r\n\u3000", link()},
      {"query with two keys", link("/sub/token?b=2&a=1"), link("/sub/token?b=2&a=1")},
      {"token of 128", link("/sub/" + token128), link("/sub/" + token128)},
      {"token of three dots", link("/sub/..."), link("/sub/...")},
      {"token of every allowed kind", link("/sub/Az09_+.-"), link("/sub/Az09_+.-")},
      {"escaped letter in the token", link("/sub/%41bc"), link("/sub/%41bc")},
      {"4096 bytes", at4096, at4096},
      {"4096 bytes and white space", "  " + at4096 + "  ", at4096},

      {"4097 bytes", at4096 + "x", ""},
      {"no port", "https://" + host + "/sub/token", ""},
      {"other port", "https://" + host + ":" + std::to_string(servicePort + 1) + "/sub/token", ""},
      {"port with a leading zero", "https://" + host + ":0" + portText() + "/sub/token", ""},
      {"empty port", "https://" + host + ":/sub/token", ""},
      {"http", "http://" + host + ":" + portText() + "/sub/token", ""},
      {"no scheme", "//" + host + ":" + portText() + "/sub/token", ""},
      {"other host", "https://other.example:" + portText() + "/sub/token", ""},
      {"service host as a suffix", "https://x." + host + ":" + portText() + "/sub/token", ""},
      {"host with a trailing dot", "https://" + host + ".:" + portText() + "/sub/token", ""},
      {"user", "https://user@" + host + ":" + portText() + "/sub/token", ""},
      {"user and password", "https://u:p@" + host + ":" + portText() + "/sub/token", ""},
      {"empty user information", "https://@" + host + ":" + portText() + "/sub/token", ""},
      {"fragment", link("/sub/token#x"), ""},
      {"empty fragment", link("/sub/token#"), ""},
      {"token of 129", link("/sub/" + token128 + "a"), ""},
      {"empty token", link("/sub/"), ""},
      {"token .", link("/sub/."), ""},
      {"token ..", link("/sub/.."), ""},
      {"escaped dot token", link("/sub/%2E"), ""},
      {"further segment", link("/sub/token/more"), ""},
      {"escaped slash in the token", link("/sub/a%2Fb"), ""},
      {"trailing slash", link("/sub/token/"), ""},
      {"other path", link("/subs/token"), ""},
      {"path in capitals", link("/SUB/token"), ""},
      {"no path", origin(), ""},
      {"character outside the token set", link("/sub/to~ken"), ""},
      {"space in the token", link("/sub/to%20ken"), ""},
      {"key twice", link("/sub/token?a=1&a=2"), ""},
      {"key twice with empty values", link("/sub/token?a&a"), ""},
      {"semicolon in the query", link("/sub/token?a=1;b=2"), ""},
      {"bad escape in the query", link("/sub/token?a=%zz"), ""},
      {"bad escape in the path", link("/sub/%zz"), ""},
      {"control character", link("/sub/to\x01ken"), ""},
      {"empty", "", ""},
      {"blank", " \t ", ""},
      {"opaque", "https:" + host + ":" + portText() + "/sub/token", ""},
  };
}

TEST(ValidateURL, LinkForms) {
  for (const LinkCase& c : linkCases()) {
    SCOPED_TRACE(c.name);
    auto got = ValidateURL(c.input);
    if (c.expected.empty()) {
      // Leaves the test when a link is wrongly accepted, before error() is asked of a result that
      // holds a value.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), errors::invalidLink);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.expected);
    // The normal form is a fixed point.
    auto again = ValidateURL(*got);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *got);
  }
}

// Letters that fold to ASCII under Unicode case folding must not pass for the service host.
TEST(ValidateURL, UnicodeLookalikeOfTheHostIsRefused) {
  const std::string host(serviceHosts[0]);
  // U+017F, the long s, folds to 's' and U+212A, the Kelvin sign, folds to 'k'. A host with
  // neither letter has nothing to replace, so the test is skipped.
  std::size_t at = host.find_first_of("sk");
  if (at == std::string::npos) GTEST_SKIP() << "the first service host has no 's' or 'k'";
  // Only the letter found is replaced: the text before it, the lookalike, then the text from the
  // next position on.
  std::string lookalike =
      host.substr(0, at) + (host[at] == 's' ? "\u017F" : "\u212A") + host.substr(at + 1);
  EXPECT_EQ(ValidateURL("https://" + lookalike + ":" + portText() + "/sub/token").error(),
            errors::invalidLink);
}

// The port is required and compared as a whole, so the right port with a 0 appended is refused,
// and so is the right host with one letter before or after it. The case of the host does not
// matter.
TEST(SubscriptionOrigin, HostAndPort) {
  const std::string host(serviceHosts[1]);
  struct Case {
    std::string hostWithPort;
    bool ok;
  } cases[] = {
      {host + ":" + portText(), true},
      {upper(host) + ":" + portText(), true},
      {host, false},
      {host + ":", false},
      {host + ":" + portText() + "0", false},
      {host + "x:" + portText(), false},
      {"x" + host + ":" + portText(), false},
      {":" + portText(), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(subscriptionOrigin(c.hostWithPort), c.ok) << c.hostWithPort;
}

// Kinds are matched exactly: a capital letter or a trailing space is refused, and so is "desktop",
// which names a class and not a kind.
TEST(ClientClass, Kinds) {
  struct Case {
    std::string kind;
    std::string cls;  // empty: refused
  } cases[] = {
      {"ios", "mobile"},
      {"android", "mobile"},
      {"openwrt", "router"},
      {"windows", "desktop"},
      {"Windows", ""},
      {"windows ", ""},
      {"", ""},
      {"linux", ""},
      {"desktop", ""},
  };
  for (const Case& c : cases) {
    auto got = clientClass(c.kind);
    if (c.cls.empty()) {
      EXPECT_EQ(got.error(), errors::invalidParameters) << c.kind;
    } else {
      ASSERT_TRUE(got) << c.kind;
      EXPECT_EQ(*got, c.cls);
    }
  }
}

}  // namespace
}  // namespace profile
