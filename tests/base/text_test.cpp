#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {
namespace {

using std::string_view_literals::operator""sv;

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\u00a0x\u3000", "x"},              // no-break space, ideographic space
      {"\u2028\u2029x\u202f\u205f", "x"},  // line and paragraph separators
      {"\u0085x\u1680", "x"},              // next line, ogham space mark
      {"\u2000\u200ax\u2009", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\u180ex", "\u180ex"},              // nor the Mongolian vowel separator
      {" \xff ", "\xff"},                  // invalid bytes stay
      {" \xc2 ", "\xc2"},                  // a lone lead byte of U+0085 is not U+0085
      {"   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(Fields, SplitsAroundRunsOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(fields(" a  b\tc\u3000d \n"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(fields("A 1.2.3.4"), (V{"A", "1.2.3.4"}));
  EXPECT_EQ(fields(""), V{});
  EXPECT_EQ(fields(" \t "), V{});
  EXPECT_EQ(fields("x\xffy z"), (V{"x\xffy", "z"}));
}

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(toLowerAscii("AbZ-09[@`{ÀÉ"), "abz-09[@`{ÀÉ");
  EXPECT_EQ(toUpperAscii("abz-09[@`{àé"), "ABZ-09[@`{àé");
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},        {"HTTPS", "https", true}, {"A.Example:31877", "a.example:31877", true},
      {"abc", "abd", false}, {"abc", "ab", false},     {"É", "é", false},
      {"@", "`", false},     {"[", "{", false},        {"K", "\u212a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(equalFoldAscii(c.a, c.b), c.equal);
  }
}

TEST(CutAndSplit, FollowTheUsualConventions) {
  CutResult c = cut("key=value=x", "=");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.before, "key");
  EXPECT_EQ(c.after, "value=x");
  c = cut("novalue", "=");
  EXPECT_FALSE(c.found);
  EXPECT_EQ(c.before, "novalue");
  EXPECT_EQ(c.after, "");

  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view s, sep;
    V want;
  };
  const std::vector<Case> cases = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {",", ",", {"", ""}},
      {"", ",", {""}},
      {"a --> b --> c", " --> ", {"a", "b", "c"}},
      {"abc", "", {"a", "b", "c"}},
      {"a€\xff", "", {"a", "€", "\xff"}},
      {"", "", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(quote(k.s) + " by " + quote(k.sep));
    EXPECT_EQ(split(k.s, k.sep), k.want);
  }
  const std::vector<std::string> parts = {"a", "", "b"};
  EXPECT_EQ(join(parts, ", "), "a, , b");
  EXPECT_EQ(join(std::vector<std::string>{}, ","), "");
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hexEncode(bytes), "000fa0ff");
  EXPECT_EQ(hexEncode("\x01\xfe"sv), "01fe");
  EXPECT_EQ(hexEncode(""sv), "");

  auto decoded = hexDecode("000FA0ff");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, std::string("\x00\x0f\xa0\xff", 4));

  for (std::string_view bad : {"abc", "0g", "zz", " 0"}) {
    SCOPED_TRACE(bad);
    auto r = hexDecode(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), textErrors::invalidSyntax));
  }
}

TEST(Base64Url, EncodesWithoutPadding) {
  struct Case {
    std::string_view bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xff\xff\xfe", "___-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64UrlEncode(c.bytes), c.text);
    auto back = base64UrlDecode(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64Url, DecodesStrictly) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"Zm9v", true, "foo"}, {"Zm\r\n9v\n", true, "foo"},  // line breaks are skipped
      {"Zg", true, "f"},     {"Zh", false, ""},            // unused bits not zero
      {"Zm9", false, ""},                                  // "9" leaves a set bit in the unused two
      {"Zm8", true, "fo"},   {"Zg==", false, ""},          // padding
      {"Z", false, ""},       // a single trailing character carries no byte
      {"Zm9v+g", false, ""},  // standard alphabet
      {"Zm9v/g", false, ""}, {"Zm 9v", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.text));
    auto r = base64UrlDecode(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(*r, c.bytes);
    else
      EXPECT_TRUE(is(r.error(), textErrors::invalidSyntax));
  }
  EXPECT_EQ(base64UrlDecode("Zm9v*").error().text(), "illegal base64 data at input byte 4");
}

TEST(XmlEscapeText, EscapesMarkupAndReplacesNonCharacters) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"C:\\Program Files\\FerroWind VPN\\app.exe", "C:\\Program Files\\FerroWind VPN\\app.exe"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {"x\x01y\x1f", "x\uFFFDy\uFFFD"},  // control characters are not XML characters
      {"\x7f", "\x7f"},                  // DEL is
      {"a\xff"
       "b\xc3",
       "a\uFFFDb\uFFFD"},  // each invalid byte
      {"\uFFFE\uFFFF", "\uFFFD\uFFFD"},
      {"D:\\用户\\é😀", "D:\\用户\\é😀"},
      {"\uFFFD", "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(xmlEscapeText(c.in), c.want);
  }
}

TEST(ParseNumbers, DecimalWithSizeLimits) {
  struct UintCase {
    std::string_view text;
    int bits;
    std::uint64_t want;
    const Error* err;
  };
  const UintCase uints[] = {
      {"0", 16, 0, nullptr},
      {"0443", 16, 443, nullptr},
      {"65535", 16, 65535, nullptr},
      {"65536", 16, 0, &textErrors::outOfRange},
      {"18446744073709551615", 64, UINT64_MAX, nullptr},
      {"18446744073709551616", 64, 0, &textErrors::outOfRange},
      {"99999999999999999999x", 64, 0, &textErrors::outOfRange},  // first problem wins
      {"", 64, 0, &textErrors::invalidSyntax},
      {"+1", 64, 0, &textErrors::invalidSyntax},
      {"-1", 64, 0, &textErrors::invalidSyntax},
      {" 1", 64, 0, &textErrors::invalidSyntax},
      {"1_000", 64, 0, &textErrors::invalidSyntax},
      {"0x10", 64, 0, &textErrors::invalidSyntax},
      {"2", 1, 0, &textErrors::outOfRange},
  };
  for (const UintCase& c : uints) {
    SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.bits));
    auto r = parseUint(c.text, c.bits);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(is(r.error(), *c.err));
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }

  struct IntCase {
    std::string_view text;
    int bits;
    std::int64_t want;
    const Error* err;
  };
  const IntCase ints[] = {
      {"-9223372036854775808", 64, INT64_MIN, nullptr},
      {"9223372036854775807", 64, INT64_MAX, nullptr},
      {"9223372036854775808", 64, 0, &textErrors::outOfRange},
      {"-9223372036854775809", 64, 0, &textErrors::outOfRange},
      {"+12", 64, 12, nullptr},
      {"-128", 8, -128, nullptr},
      {"-129", 8, 0, &textErrors::outOfRange},
      {"128", 8, 0, &textErrors::outOfRange},
      {"-", 64, 0, &textErrors::invalidSyntax},
      {"--1", 64, 0, &textErrors::invalidSyntax},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.bits));
    auto r = parseInt(c.text, c.bits);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(is(r.error(), *c.err));
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(parseUint("x1", 16).error().text(),
            "strconv.ParseUint: parsing \"x1\": invalid syntax");
}

TEST(Quote, EscapesWhatCannotBeShownPlainly) {
  EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote("\n\t\x01\x7f"), R"("\n\t\x01\x7f")");
  EXPECT_EQ(quote("\xff€\u0085"), "\"\\xff€\\u0085\"");
  EXPECT_EQ(quote(""), "\"\"");
}

}  // namespace
}  // namespace base
