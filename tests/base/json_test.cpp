#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/text.h"

namespace base {
namespace {

TEST(ParseJson, AcceptsExactlyOneValue) {
  const std::string_view accepted[] = {
      "{}",
      " [1,2] \n",
      "\"x\"",
      "null",
      "true",
      "0",
      "-0",
      "1e5",
      "-1.5E-3",
      "{\"a\":{\"b\":[]}}",
      "\t\r\n 1 \t\r\n",
      "\"\\u00e9\\ud83d\\ude00\"",
      "[\"\\/\"]",
  };
  for (std::string_view text : accepted) {
    SCOPED_TRACE(quote(text));
    auto v = parseJson(text);
    EXPECT_TRUE(v) << v.error().text();
  }
  const std::string_view refused[] = {
      "",          "  ",         "{} {}",    "1 2",      "[1,]",     "{\"a\":1,}", "{'a':1}",
      "01",        "NaN",        "Infinity", "+1",       ".5",       "tru",        "[",
      "{\"a\"}",   "{\"a\":1}x", "\"\x01\"", "\"a\nb\"", "// c\n{}", "/* c */ 1",  "\xEF\xBB\xBF{}",
      "\"\\x41\"", "\"\\u12\"",  "{}\v",
  };
  for (std::string_view text : refused) {
    SCOPED_TRACE(quote(text));
    auto v = parseJson(text);
    ASSERT_FALSE(v) << v->dump();
    EXPECT_TRUE(is(v.error(), jsonErrors::syntax)) << v.error().text();
  }
  // A NUL after the value is not white space.
  EXPECT_FALSE(parseJson(std::string_view("{} \0", 4)));
}

TEST(ParseJson, NestingIsBounded) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJson(nested(maxJsonDepth)));
  auto deep = parseJson(nested(maxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(is(deep.error(), jsonErrors::syntax));
  // Brackets inside strings do not count.
  EXPECT_TRUE(parseJson("\"" + std::string(maxJsonDepth + 5, '[') + "\""));
  // A deep value can be written back.
  auto ok = parseJson(nested(maxJsonDepth));
  ASSERT_TRUE(ok);
  EXPECT_EQ(writeJson(*ok).value_or(""), nested(maxJsonDepth));
}

TEST(ParseJson, ValuesAsADecoderSeesThem) {
  // Invalid UTF-8 inside a string reads as U+FFFD, byte by byte.
  auto s = parseJson(
      "\"a\xff\xfe"
      "b\"");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->get<std::string>(), "a\uFFFD\uFFFDb");
  // A repeated key keeps its last value; members keep their order.
  auto o = parseJson(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(o);
  EXPECT_EQ(writeJson(*o).value_or(""), R"({"b":3,"a":2})");
}

TEST(ParseSecretJson, ReadsWhatParseJsonReads) {
  const std::string deep = std::string(maxJsonDepth, '[') + std::string(maxJsonDepth, ']');
  const std::string tooDeep = "[" + deep + "]";
  const std::string texts[] = {
      // accepted
      "{}",
      " [1,2] \n",
      "\"x\"",
      "null",
      "true",
      "false",
      "0",
      "-0",
      "1e5",
      "-1.5E-3",
      "0.0",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e308",
      "0.1e309",
      "1e-400",
      "123456789012345678901234567890",
      "{\"a\":{\"b\":[]}}",
      "\t\r\n 1 \t\r\n",
      "\"\\u00e9\\ud83d\\ude00\"",
      "[\"\\/\"]",
      "\"\\u0000\"",
      "\"\\\"\\\\\\b\\f\\n\\r\\t\"",
      "{\"b\":1,\"a\":2,\"b\":3}",
      "{\"\":1,\"k\":{\"k\":{\"k\":[null,{},[]]}}}",
      "[\"a\xff\xfe"
      "b\"]",
      "{\"\xc3\":1}",
      "{\"link\":\"https://sub.example/sub/token\",\"enabled\":true,\"intent\":false}",
      deep,
      // refused
      "",
      "  ",
      "{} {}",
      "1 2",
      "[1,]",
      "{\"a\":1,}",
      "{'a':1}",
      "01",
      "-01",
      "1.",
      ".5",
      "1e",
      "NaN",
      "Infinity",
      "-Infinity",
      "+1",
      "tru",
      "nul",
      "[",
      "]",
      "{\"a\"}",
      "{\"a\":1}x",
      "{1:2}",
      "\"\x01\"",
      "\"a\nb\"",
      "// c\n{}",
      "/* c */ 1",
      "\xEF\xBB\xBF{}",
      "\"\\x41\"",
      "\"\\u12\"",
      "{}\v",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "{\"\\udc00\":1}",
      "1e400",
      "-1e400",
      "1e309",
      std::string("{} \0", 4),
      std::string("[\"\0\"]", 5),
      tooDeep,
      "\"unterminated",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(quote(text.size() > 80 ? text.substr(0, 80) : text));
    auto plain = parseJson(text);
    auto secret = parseSecretJson(text);
    ASSERT_EQ(secret.has_value(), plain.has_value())
        << (secret ? secret->dump() : secret.error().text());
    if (plain) {
      EXPECT_EQ(*secret, *plain);
      EXPECT_EQ(secret->dump(), plain->dump());  // the same number types too
    } else {
      EXPECT_TRUE(is(secret.error(), jsonErrors::syntax)) << secret.error().text();
    }
  }
}

TEST(ParseSecretJson, ReadsStringsOfEveryLengthInPlace) {
  // The reader scans 16 bytes at a time: strings ending anywhere in a block.
  for (std::size_t n = 0; n <= 80; ++n) {
    SCOPED_TRACE(n);
    const std::string value(n, 'x');
    for (const std::string& text :
         {"\"" + value + "\"", "{\"link\":\"" + value + "\"}", "[\"" + value + "\\n\"]"}) {
      auto secret = parseSecretJson(text);
      auto plain = parseJson(text);
      ASSERT_TRUE(secret) << secret.error().text();
      ASSERT_TRUE(plain);
      EXPECT_EQ(*secret, *plain);
    }
  }
}

TEST(WriteSecretJson, WritesWhatWriteJsonWrites) {
  auto value = parseJson(
      R"({"link":"https://sub.example/sub/a&b<c>","n":[1,-2,3.5,1e-7,18446744073709551615],)"
      R"("t":true,"z":null,"u":"\u2028\u00e9\ud83d\ude00\u0001"})");
  ASSERT_TRUE(value);
  auto plain = writeJson(*value);
  auto secret = writeSecretJson(*value);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->view(), *plain);
  EXPECT_FALSE(writeSecretJson(Json(std::nan(""))));
}

TEST(ParseJsonPrefix, TakesTheFirstValue) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view value;
  };
  const Case cases[] = {
      {"{\"a\":1} trailing bytes", true, "{\"a\":1}"},
      {"[1,2]]", true, "[1,2]"},
      {" 7\n8", true, "7"},
      {"{\"a\":1}\n{\"a\":2}", true, "{\"a\":1}"},
      {"", false, ""},
      {"{\"a\":", false, ""},  // a reply cut off by a size limit
      {"\xEF\xBB\xBF{}", false, ""},
      {"x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.text));
    auto v = parseJsonPrefix(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << (v ? v->dump() : v.error().text());
    if (c.ok)
      EXPECT_EQ(writeJson(*v).value_or(""), c.value);
    else
      EXPECT_TRUE(is(v.error(), jsonErrors::syntax));
  }
  // Nesting past the first value does not count against it.
  EXPECT_TRUE(parseJsonPrefix("[] " + std::string(maxJsonDepth + 1, '[')));
}

TEST(WriteJson, EscapesLikeGo) {
  struct Case {
    Json value;
    std::string_view want;
  };
  const Case cases[] = {
      {Json("<b>&c"), R"("\u003cb\u003e\u0026c")"},
      {Json("\u2028\u2029"), R"("\u2028\u2029")"},
      {Json("a\xff"
            "b"),
       R"("a\ufffdb")"},
      {Json("\"\\/"), R"("\"\\/")"},
      {Json("\n\r\t\b\f\x01\x1f\x7f"), "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {Json("é中😀"), "\"é中😀\""},
      {Json(nullptr), "null"},
      {Json(true), "true"},
      {Json(std::int64_t{-5}), "-5"},
      {Json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(1.5), "1.5"},
      {Json(1.0), "1"},
      {Json(-0.0), "-0"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(0.000001), "0.000001"},
      {Json(0.0000001), "1e-7"},
      {Json(1.5e-10), "1.5e-10"},
      {Json(123456789.125), "123456789.125"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json{{"k", {true, false, nullptr, Json::object()}}, {"e", Json::array()}},
       R"({"k":[true,false,null,{}],"e":[]})"},
      {Json{{"<k>", 1}}, R"({"\u003ck\u003e":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    auto text = writeJson(c.value);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(WriteJson, RecordsKeepTheirKeyOrder) {
  Json journal;
  journal["Version"] = 1;
  journal["OwnedAddress"] = "127.0.0.1:7890";
  journal["ServerPresent"] = true;
  journal["Server"] = "proxy.corp:8080;<local>";
  journal["ServerType"] = 1u;
  EXPECT_EQ(writeJson(journal).value_or(""),
            R"({"Version":1,"OwnedAddress":"127.0.0.1:7890","ServerPresent":true,)"
            R"("Server":"proxy.corp:8080;\u003clocal\u003e","ServerType":1})");
  // What the writer escapes reads back unchanged.
  Json link = {{"Link", "https://a.example:31877/sub/x?a=1&b=2"}};
  auto text = writeJson(link);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\\u0026"), std::string::npos);
  auto back = parseJson(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, link);
}

TEST(WriteJson, RefusesWhatJsonCannotHold) {
  const Json bad[] = {
      Json(std::numeric_limits<double>::quiet_NaN()),
      Json(std::numeric_limits<double>::infinity()),
      Json{{"a", {1, -std::numeric_limits<double>::infinity()}}},
      Json::binary({1, 2, 3}),
  };
  for (const Json& v : bad) {
    auto text = writeJson(v);
    ASSERT_FALSE(text);
    EXPECT_TRUE(is(text.error(), jsonErrors::unsupportedValue));
  }
}

TEST(FindMember, MatchesRegardlessOfCaseAndTakesTheLast) {
  auto object = parseJson(R"({"Type":"a","payload":"b","PAYLOAD":"c","K":1,"name":"x"})");
  ASSERT_TRUE(object);
  struct Case {
    std::string_view name;
    const char* want;  // dump of the member, or null
  };
  const Case cases[] = {
      {"Type", "\"a\""},    {"type", "\"a\""},    {"TYPE", "\"a\""},
      {"Payload", "\"c\""},  // "payload" and "PAYLOAD" both match; the later wins
      {"\u212a", "1"},       // KELVIN SIGN folds like K
      {"Name", "\"x\""},    {"missing", nullptr}, {"nam", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.name));
    const Json* m = findMember(*object, c.name);
    if (!c.want) {
      EXPECT_EQ(m, nullptr);
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->dump(), c.want);
    }
  }
  EXPECT_EQ(findMember(*parseJson(R"({"straße":1})"), "STRASSE"), nullptr);
  EXPECT_EQ(findMember(*parseJson("[1]"), "a"), nullptr);
}

TEST(MatchMembers, ExactNameFirstThenFolding) {
  // "name" goes to the first field equal under folding, "NAME" exactly to its own field, and the
  // later exact "Name" overwrites the earlier folded match.
  auto object = parseJson(R"({"name":1,"NAME":2,"Name":3,"other":4})");
  ASSERT_TRUE(object);
  auto members = matchMembers(*object, {"Name", "NAME", "Absent"});
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  ASSERT_NE((*members)[0], nullptr);
  ASSERT_NE((*members)[1], nullptr);
  EXPECT_EQ(*(*members)[0], 3);
  EXPECT_EQ(*(*members)[1], 2);
  EXPECT_EQ((*members)[2], nullptr);

  auto refused = matchMembers(*object, {"Name", "NAME"}, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), jsonErrors::unknownField));
  EXPECT_EQ(refused.error().text(), "json: unknown field \"other\"");

  auto notObject = matchMembers(*parseJson("[1]"), {"a"});
  ASSERT_FALSE(notObject);
  EXPECT_TRUE(is(notObject.error(), jsonErrors::type));
}

TEST(RefuseUnknownKeys, AllowedNamesInAnyCase) {
  const std::initializer_list<std::string_view> node = {"name",   "type",     "server", "port",
                                                        "cipher", "password", "udp"};
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"name":"n","type":"ss","server":"127.0.0.1","port":9,"cipher":"c","password":"P","udp":false})",
       true},
      {R"({"NAME":"n","UDP":false})", true},
      {R"({})", true},
      {R"({"name":"n","extra":1})", false},
      {R"({"udp ":false})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto v = parseJson(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(!refuseUnknownKeys(*v, node), c.ok);
  }
}

TEST(ReadField, DecodesTypedFields) {
  auto object = parseJson(R"({
    "s": "text", "b": true, "i": -5, "u": 4294967295, "big": 4294967296, "neg": -1,
    "max": 18446744073709551615, "f": 1.5, "whole": 2, "fi": 1.0, "e": 1e2, "n": null,
    "VERSION": 1, "huge": 9223372036854775808
  })");
  ASSERT_TRUE(object) << object.error().text();
  const Json& o = *object;

  std::string s = "unchanged";
  EXPECT_FALSE(readField(o, "s", s));
  EXPECT_EQ(s, "text");
  s = "unchanged";
  EXPECT_FALSE(readField(o, "n", s));  // null leaves the field alone
  EXPECT_FALSE(readField(o, "absent", s));
  EXPECT_EQ(s, "unchanged");

  bool b = false;
  EXPECT_FALSE(readField(o, "b", b));
  EXPECT_TRUE(b);

  std::int64_t i = 0;
  EXPECT_FALSE(readField(o, "i", i));
  EXPECT_EQ(i, -5);
  EXPECT_FALSE(readField(o, "Version", i));  // any letter case
  EXPECT_EQ(i, 1);

  std::uint32_t u = 0;
  EXPECT_FALSE(readField(o, "u", u));
  EXPECT_EQ(u, 4294967295u);

  std::uint64_t u64 = 0;
  EXPECT_FALSE(readField(o, "max", u64));
  EXPECT_EQ(u64, 18446744073709551615u);

  double f = 0;
  EXPECT_FALSE(readField(o, "f", f));
  EXPECT_EQ(f, 1.5);
  EXPECT_FALSE(readField(o, "whole", f));
  EXPECT_EQ(f, 2.0);

  // Wrong types and ranges.
  struct Bad {
    std::string_view name;
    int target;  // 0 string, 1 bool, 2 int64, 3 uint32, 4 uint64, 5 double
  };
  const Bad bad[] = {
      {"i", 0},   {"s", 1},   {"fi", 2}, {"e", 2},   {"huge", 2}, {"s", 2},
      {"big", 3}, {"neg", 3}, {"f", 3},  {"neg", 4}, {"s", 5},    {"b", 5},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(std::string(c.name) + " as " + std::to_string(c.target));
    Error e;
    std::string ts;
    bool tb = false;
    std::int64_t ti = 7;
    std::uint32_t tu = 7;
    std::uint64_t tu64 = 7;
    double td = 7;
    switch (c.target) {
      case 0:
        e = readField(o, c.name, ts);
        break;
      case 1:
        e = readField(o, c.name, tb);
        break;
      case 2:
        e = readField(o, c.name, ti);
        break;
      case 3:
        e = readField(o, c.name, tu);
        break;
      case 4:
        e = readField(o, c.name, tu64);
        break;
      default:
        e = readField(o, c.name, td);
        break;
    }
    ASSERT_TRUE(e);
    EXPECT_TRUE(is(e, jsonErrors::type)) << e.text();
    EXPECT_EQ(ti, 7);
    EXPECT_EQ(tu, 7u);
  }
  EXPECT_EQ(readField(o, "big", u).text(),
            "json: cannot unmarshal number 4294967296 into field \"big\" of type uint32");
}

}  // namespace
}  // namespace base
