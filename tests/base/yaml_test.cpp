/*
 * Drives the YAML reader, the node tree and the writer against one another, mostly with tables of
 * small texts run in a loop. Text goes through parseYaml or parseYamlMap into a YamlNode tree, the
 * tree is inspected or edited, and writeYaml turns it back into text that is compared or read
 * again. The helpers parsed, written and valueOf record a failure and return an empty fallback, so
 * the calling test runs on, while expectRoundTrip closes many tests by writing in both orders and
 * comparing trees. Limits are probed with generated texts that land just inside or just beyond a
 * bound. The tests share no state that changes: only constant texts and one constant empty node.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace base {
namespace {

// Uses EXPECT because an ASSERT macro returns without a value and so cannot stand in a function
// that returns a node. After a failed parse the caller gets a default node, whose lookups then
// fail on their own.
YamlNode parsed(std::string_view text) {
  auto r = parseYaml(text);
  EXPECT_TRUE(r.has_value()) << text << "\n-> " << (r ? "" : r.error().text());
  return r ? std::move(*r) : YamlNode();
}

// A failed write gives an empty string after the failure is recorded, so a comparison with
// expected text fails as well instead of reading a missing result.
std::string written(const YamlNode& node, YamlOrder order = YamlOrder::original) {
  auto r = writeYaml(node, order);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : std::string();
}

// Writes in both orders, reads back and expects an equal tree each time.
void expectRoundTrip(const YamlNode& node) {
  // Trees are compared, not texts: a flow list comes back as a block and a tag may be gone, yet
  // the tree must be equal. Map equality ignores the order of entries, which is why the sorted
  // text can be held against the same node.
  for (YamlOrder order : {YamlOrder::original, YamlOrder::sorted}) {
    const std::string text = written(node, order);
    auto back = parseYaml(text);
    // Guards the dereference below. ASSERT leaves this helper only, so the calling test still goes
    // on to its next case.
    ASSERT_TRUE(back.has_value()) << text << "\n-> " << back.error().text();
    EXPECT_EQ(*back, node) << text;
  }
}

// Returns a reference into the given map, so the map must outlive its use. The static empty node
// gives a missing key something valid to refer to after the failure is recorded.
const YamlNode& valueOf(const YamlNode& map, std::string_view key) {
  static const YamlNode missing;
  const YamlNode* v = map.find(key);
  EXPECT_NE(v, nullptr) << "no key " << key;
  return v ? *v : missing;
}

TEST(YamlScalars, plainScalarsResolveByTheCoreSchema) {
  struct Case {
    std::string_view text;
    YamlKind kind;
  };
  // Words count in three spellings, lower case, capitalised and upper case: Null is null but nULL
  // is a string, and .NaN is the one mixed form of nan that is a number. A prefix needs valid
  // digits and takes no sign, so 0o, 0o19, 0xG and -0x1F stay strings. YAML 1.1 forms such as yes,
  // 1_000 and 12:30 are strings too.
  const Case cases[] = {
      {"", YamlKind::null},          {"~", YamlKind::null},
      {"null", YamlKind::null},      {"Null", YamlKind::null},
      {"NULL", YamlKind::null},      {"nULL", YamlKind::string},
      {"true", YamlKind::boolean},   {"True", YamlKind::boolean},
      {"TRUE", YamlKind::boolean},   {"false", YamlKind::boolean},
      {"False", YamlKind::boolean},  {"FALSE", YamlKind::boolean},
      {"tRUE", YamlKind::string},    {"yes", YamlKind::string},
      {"no", YamlKind::string},      {"on", YamlKind::string},
      {"off", YamlKind::string},     {"y", YamlKind::string},
      {"0", YamlKind::integer},      {"-1", YamlKind::integer},
      {"+12", YamlKind::integer},    {"0123", YamlKind::integer},
      {"0o17", YamlKind::integer},   {"0o19", YamlKind::string},
      {"0o", YamlKind::string},      {"0x1F", YamlKind::integer},
      {"0xff", YamlKind::integer},   {"0xG", YamlKind::string},
      {"-0x1F", YamlKind::string},   {"1_000", YamlKind::string},
      {"0b101", YamlKind::string},   {"1.5", YamlKind::floating},
      {"-.5", YamlKind::floating},   {".5", YamlKind::floating},
      {"5.", YamlKind::floating},    {"1e3", YamlKind::floating},
      {"1E-3", YamlKind::floating},  {"+1.5e+3", YamlKind::floating},
      {"1e", YamlKind::string},      {".", YamlKind::string},
      {".inf", YamlKind::floating},  {"-.inf", YamlKind::floating},
      {"+.Inf", YamlKind::floating}, {".INF", YamlKind::floating},
      {".nan", YamlKind::floating},  {".NaN", YamlKind::floating},
      {".NAN", YamlKind::floating},  {".Nan", YamlKind::string},
      {"-.nan", YamlKind::string},   {"2001-12-14", YamlKind::string},
      {"12:30", YamlKind::string},   {"1.2.3", YamlKind::string},
      {"香港", YamlKind::string},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const YamlNode doc = parsed("v: " + std::string(c.text) + "\n");
    const YamlNode& v = valueOf(doc, "v");
    EXPECT_EQ(v.kind(), c.kind);
    // The node keeps the spelling of the source next to its kind, so 0x1F stays 0x1F and is not
    // turned into 31. The rewriting tests rest on this.
    EXPECT_EQ(v.text(), c.text);
    // Quoted, every one of them is a string.
    const YamlNode quoted = parsed("v: '" + std::string(c.text) + "'\n");
    // Quotes switch resolution off. For the empty row this is what tells the empty string from
    // null.
    EXPECT_TRUE(valueOf(quoted, "v").isString(c.text));
  }
}

TEST(YamlScalars, valuesComeFromTheText) {
  struct IntCase {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  // A leading zero does not mean octal: 0123 is 123, while 0o17 is 15. The last two rows are one
  // past the largest signed 64-bit value and 2 to the power of 64; both are still integers by
  // kind, but have no value to return.
  const IntCase ints[] = {
      {"0x1F", 31},
      {"0o17", 15},
      {"0123", 123},
      {"+7", 7},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"0x10000000000000000", std::nullopt},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.text);
    // Copies the node, since the parsed tree is a temporary that dies at the end of this
    // statement; a reference would be left dangling.
    const YamlNode v = valueOf(parsed("v: " + std::string(c.text)), "v");
    // Checked apart from the value: a number too big for 64 bits passes here and gives nullopt on
    // the next line.
    ASSERT_TRUE(v.isInt());
    EXPECT_EQ(v.asInt(), c.value);
    // Too big for 64 bits or not, the text goes back out as it came.
    EXPECT_EQ(written(parsed("v: " + std::string(c.text))), "v: " + std::string(c.text) + "\n");
  }

  struct FloatCase {
    std::string_view text;
    double value;
  };
  // Values outside the range of a double saturate: 1e999 becomes infinity and 1e-999 becomes zero.
  // The last row is an integer by kind and is still readable as a floating value.
  const FloatCase floats[] = {
      {"1e3", 1000.0},     {"-.5", -0.5},      {"5.", 5.0},
      {"+1.5e+3", 1500},   {".inf", HUGE_VAL}, {"-.INF", -HUGE_VAL},
      {"1e999", HUGE_VAL}, {"1e-999", 0.0},    {"12", 12.0},
  };
  for (const FloatCase& c : floats) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valueOf(parsed("v: " + std::string(c.text)), "v").asFloat(), c.value);
  }
  // NaN is unequal to itself, so it cannot be a row of the table above, which compares with
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*valueOf(parsed("v: .NaN"), "v").asFloat()));

  // The kind decides, not the text: a quoted true or 12 is a string and converts to neither a
  // boolean nor an integer.
  EXPECT_EQ(valueOf(parsed("v: True"), "v").asBool(), true);
  EXPECT_EQ(valueOf(parsed("v: FALSE"), "v").asBool(), false);
  EXPECT_EQ(valueOf(parsed("v: 'true'"), "v").asBool(), std::nullopt);
  EXPECT_EQ(valueOf(parsed("v: '12'"), "v").asInt(), std::nullopt);
}

TEST(YamlScalars, explicitTagsAreHonoured) {
  struct Case {
    std::string_view text;
    std::optional<YamlKind> kind;  // nullopt: refused
  };
  // A tag from the core schema beats both the quotes and the usual resolution, but the text must
  // fit it: a quoted 12 can be an integer, abc cannot. A lone exclamation mark forces a string. A
  // custom tag makes a scalar a string, even 12, and leaves a list a list, whereas a core tag on
  // the wrong shape, such as !!map on a list, is refused.
  const Case cases[] = {
      {"!!str 123", YamlKind::string},   {"!!str true", YamlKind::string},
      {"!!int '12'", YamlKind::integer}, {"!!int \"0x1F\"", YamlKind::integer},
      {"!!int abc", std::nullopt},       {"!!int 1.5", std::nullopt},
      {"!!float 1", YamlKind::floating}, {"!!float '1e3'", YamlKind::floating},
      {"!!float x", std::nullopt},       {"!!bool 'true'", YamlKind::boolean},
      {"!!bool yes", std::nullopt},      {"!!null ''", YamlKind::null},
      {"!!null 0", std::nullopt},        {"! 12", YamlKind::string},
      {"!custom 12", YamlKind::string},  {"!!timestamp 2001-12-14", YamlKind::string},
      {"!!binary aGk=", std::nullopt},   {"!!seq abc", std::nullopt},
      {"!!map [a]", std::nullopt},       {"!!str [a]", std::nullopt},
      {"!!seq {a: 1}", std::nullopt},    {"!custom [a]", YamlKind::sequence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parseYaml("v: " + std::string(c.text) + "\n");
    // Refused rows stop here, before the document is dereferenced.
    if (!c.kind) {
      ASSERT_FALSE(doc.has_value());
      EXPECT_TRUE(is(doc.error(), errors::yamlBadScalar)) << doc.error().text();
      continue;
    }
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    const YamlNode& v = valueOf(*doc, "v");
    EXPECT_EQ(v.kind(), *c.kind);
    // Written back, the value keeps its kind even where the tag is gone.
    expectRoundTrip(*doc);
  }
}

TEST(YamlWrite, rewritingKeepsEachScalarsTextAndStyle) {
  // Each input is already in the writer's block layout, so it must come back byte for byte.
  const std::string cases[] = {
      "a: 0123\n",
      "a: 1e3\n",
      "a: null\n",
      "a: Null\n",
      "a: ~\n",
      "a:\n",
      "a: yes\n",
      "a: on\n",
      "a: 0x1F\n",
      "a: -.inf\n",
      "a: 'quoted'\n",
      "a: 'it''s'\n",
      "a: 'true'\n",
      "a: \"123\"\n",
      "a: \"double\"\n",
      "a: \"tab\\there\"\n",
      "a: plain text\n",
      "a: 127.0.0.1:9090\n",
      "a: 中文\n",
      "a: 🇭🇰 香港 01\n",
      "a: DOMAIN-SUFFIX,google.com,🚀 节点选择\n",
      "a: |\n  line1\n  line2\n",
      "a: |-\n  no final break\n",
      "a: |+\n  kept\n\n\n",
      "a: |2\n    indented first\n  second\n",
      "'quoted key': 1\n",
      "\"0\": zero\n",
      "1: one\n",
      "~: nothing\n",
      "?\n: empty key\n",
      "? " + std::string(250, 'k') + "\n: long key\n",
      "a:\n  - 1\n  - '2'\n  -\n  - b: c\n    d: e\n  - - x\n    - y\n",
      "a: []\nb: {}\n",
      "outer:\n  inner:\n    leaf: |\n      text\n",
  };
  // Some rows differ by little and must stay apart: an empty value, ~, null and Null are all null
  // but keep their own texts. The |2 row needs its digit because the first text line starts with
  // two blanks of its own; without it a reader would take four as the indent and find the second
  // line too shallow. The empty key and the 250-letter key use the explicit question mark form.
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(written(parsed(text)), text);
  }
}

TEST(YamlWrite, nestedKeysStaySafeAtTheTopOfADocument) {
  // Plain keys that are harmless when indented would start or end a document at column 0.
  const YamlNode doc = parsed("a:\n  --- x: 1\n  ... y: 2\n  '%z': 3\n");
  // This map is written below as a root of its own, which moves its three keys from an indent of
  // two to column 0. There --- opens a document, ... ends one and % starts a directive.
  const YamlNode& inner = valueOf(doc, "a");
  for (YamlOrder order : {YamlOrder::original, YamlOrder::sorted}) {
    // Reading as a map checks at once that there is a single document and that its root is still a
    // map; the comparison then shows that no key was lost or changed.
    auto back = parseYamlMap(written(inner, order));
    ASSERT_TRUE(back.has_value()) << written(inner, order);
    EXPECT_EQ(*back, inner);
  }
}

TEST(YamlWrite, flowCollectionsAndFoldedScalarsComeOutAsBlocks) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Folding is done by the reader, so the writer gets the finished text: one and two on separate
  // lines become "one two", and a blank line between folded and para becomes a single break. The
  // result goes out as a literal block, with |- where the text has no final break. Scalars in flow
  // collections keep their quotes.
  const Case cases[] = {
      {"a: {b: 1, c: [x, 'y']}", "a:\n  b: 1\n  c:\n    - x\n    - 'y'\n"},
      {"[a, {b: c}, [d]]", "- a\n- b: c\n- - d\n"},
      {"a: >\n  one\n  two\n", "a: |\n  one two\n"},
      {"a: >-\n  folded\n\n  para\n", "a: |-\n  folded\n  para\n"},
      {"a: \"two\\nlines\"", "a: \"two\\nlines\"\n"},
      {"a: plain\n  continued", "a: plain continued\n"},
      {"# comment\na: 1 # trailing\n", "a: 1\n"},
      {"? [complex]\n: 1\n", ""},  // refused below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto doc = parseYaml(c.in);
    // An empty expected text marks a row that must be refused. This works because every accepted
    // row writes something.
    if (c.out.empty()) {
      ASSERT_FALSE(doc.has_value());
      EXPECT_TRUE(is(doc.error(), errors::yamlComplexKey));
      continue;
    }
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    EXPECT_EQ(written(*doc), c.out);
  }
}

TEST(YamlWrite, addedStringsReadBackAsStrings) {
  // The row with a NUL passes its length, since a plain C string would end at the NUL and lose the
  // x. The last two rows have 300 and 3003 characters; YAML allows a key without the question mark
  // form 1024 at most, so the longer one tests that form as a key.
  const std::string texts[] = {
      "123",
      "0x1F",
      "0o7",
      "1e3",
      ".5",
      "+1",
      "-1",
      "-.inf",
      ".nan",
      "1_000",
      "0b101",
      "2001-12-14",
      "12:30:00",
      "true",
      "False",
      "yes",
      "No",
      "on",
      "OFF",
      "y",
      "n",
      "null",
      "~",
      "",
      " lead",
      "trail ",
      "a: b",
      "a:",
      "a #b",
      "#c",
      "- x",
      "-",
      "-x",
      "?",
      "? x",
      ":",
      "::1",
      "[x]",
      "{x}",
      "x]",
      "*a",
      "&a",
      "!t",
      "|",
      ">",
      "'",
      "\"",
      "%x",
      "@x",
      "`x",
      "---",
      "--- x",
      "...",
      "<<",
      "=",
      ",x",
      "line1\nline2",
      "line\n",
      "\nlead",
      "  indented\nx",
      "\tlead tab",
      "tab\tin",
      "trailing\n\n\n",
      "\n",
      "\n\n",
      "   ",
      "a\n \nb",
      "cr\r\nlf",
      "ctl\x01",
      std::string("nul\0x", 5),
      "del\x7f",
      "nel\u0085",
      "ls\u2028",
      "ps\u2029",
      "bom\uFEFF",
      "nbsp\u00a0",
      "中文",
      "🇭🇰 香港 01",
      "a'b\"c\\d",
      "DIRECT",
      "any:53",
      "tcp://any:53",
      "fdfe:dcba:9876::1/126",
      "AND,((DOMAIN,example.com),(DST-PORT,31877)),DIRECT",
      std::string(300, 'k'),
      std::string(3000, 'z') + ": x",
  };
  for (const std::string& text : texts) {
    // Printed through PrintToString so that control characters and blanks show up escaped in the
    // trace.
    SCOPED_TRACE(testing::PrintToString(text));
    YamlNode doc = YamlNode::map();
    doc.set("value", YamlNode::string(text));
    // The same text is tried as a value, as a key and as a list item, since what needs quoting
    // depends on the place. No row may be "value" or "list": setting such a key would replace an
    // entry instead of adding one.
    doc.set(text, YamlNode::string("as key"));
    YamlNode list = YamlNode::sequence();
    list.push(YamlNode::string(text));
    doc.set("list", std::move(list));
    expectRoundTrip(doc);
    for (YamlOrder order : {YamlOrder::original, YamlOrder::sorted}) {
      auto back = parseYamlMap(written(doc, order));
      ASSERT_TRUE(back.has_value());
      // Looks at the kind and the text directly, so this check does not lean on node equality as
      // the round trip does.
      EXPECT_TRUE(valueOf(*back, "value").isString(text));
    }
  }
}

TEST(YamlWrite, addedStringsAreQuotedWhenAnyReaderCouldMistakeThem) {
  // Older readers (YAML 1.1, the proxy core's for typed fields) take more words and numbers for
  // non-strings than the core schema does, so added text is only left plain when no reader
  // could.
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  // Rows such as yes, 1_000, 0b11 and the date are strings in the core schema and are still quoted
  // here. Text with a line break becomes a literal block; it has no final break, hence |-.
  // Characters that need an escape go into double quotes, by a short name where the row shows one
  // (\t, \N) and by their code otherwise, so the bell comes out as \x07.
  const Case cases[] = {
      {"rule", "rule"},
      {"🇭🇰 香港 01", "🇭🇰 香港 01"},
      {"AND,((DOMAIN,a.example),(DST-PORT,31877)),DIRECT",
       "AND,((DOMAIN,a.example),(DST-PORT,31877)),DIRECT"},
      {"any:53", "any:53"},
      {"/path", "/path"},
      {"7890", "\"7890\""},
      {"127.0.0.1", "\"127.0.0.1\""},
      {"yes", "\"yes\""},
      {"On", "\"On\""},
      {"n", "\"n\""},
      {"true", "\"true\""},
      {"Null", "\"Null\""},
      {"1_000", "\"1_000\""},
      {"0b11", "\"0b11\""},
      {"2001-12-14", "\"2001-12-14\""},
      {"-1", "\"-1\""},
      {".5", "\".5\""},
      {"<<", "\"<<\""},
      {"", "\"\""},
      {"two\nlines", "|-\n  two\n  lines"},
      {"tab\there", "\"tab\\there\""},
      {"bell\a", "\"bell\\x07\""},
      {"nel\u0085", "\"nel\\N\""},
      {"bom\uFEFF", "\"bom\\uFEFF\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    YamlNode doc = YamlNode::map();
    doc.set("k", YamlNode::string(std::string(c.text)));
    const std::string expected = "k: " + std::string(c.written) + "\n";
    EXPECT_EQ(written(doc), expected);
    // With a single key there is nothing to sort, and text added by code has no source style to
    // keep, so both orders must give the same bytes.
    EXPECT_EQ(written(doc, YamlOrder::sorted), expected);
  }
}

TEST(YamlWrite, addedValuesOfOtherKindsReadBackAsTheirKind) {
  struct Case {
    YamlNode node;
    std::string_view text;
  };
  // A whole floating value needs its point: 1.0 written as 1 would read back as an integer. Where
  // the text is given as 3, it cannot change, so the writer puts the !!float tag in front. The
  // number with twenty digits is 2 to the power of 64, which no 64-bit integer holds and which
  // survives as text. A node made by null() writes the word, a default node writes nothing.
  const Case cases[] = {
      {YamlNode::integer(-5), "-5"},
      {YamlNode::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {YamlNode::floating(1.0), "1.0"},
      {YamlNode::floating(-0.0), "-0.0"},
      {YamlNode::floating(0.1), "0.1"},
      {YamlNode::floating(1e300), "1e+300"},
      {YamlNode::floating(HUGE_VAL), ".inf"},
      {YamlNode::floating(-HUGE_VAL), "-.inf"},
      {YamlNode::floating(std::nan("")), ".nan"},
      {YamlNode::boolean(true), "true"},
      {YamlNode::boolean(false), "false"},
      {YamlNode::null(), "null"},
      {YamlNode(), ""},
      {*YamlNode::scalar(YamlKind::integer, "18446744073709551616"), "18446744073709551616"},
      {*YamlNode::scalar(YamlKind::floating, "3"), "!!float 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    YamlNode doc = YamlNode::map();
    doc.set("v", c.node);
    // A value without text leaves no blank after the colon.
    const std::string expected = c.text.empty() ? "v:\n" : "v: " + std::string(c.text) + "\n";
    EXPECT_EQ(written(doc), expected);
    // Equality goes by kind and text, so the .nan row can pass although NaN as a number never
    // equals itself.
    expectRoundTrip(doc);
    // The same at the top of a document.
    expectRoundTrip(c.node);
  }
  // The factory checks the text against the kind: 12a is no integer, yes is no boolean in the core
  // schema, and a map is no scalar at all. Callers must look at the result before using it.
  EXPECT_FALSE(YamlNode::scalar(YamlKind::integer, "12a").has_value());
  EXPECT_FALSE(YamlNode::scalar(YamlKind::boolean, "yes").has_value());
  EXPECT_FALSE(YamlNode::scalar(YamlKind::map, "").has_value());
}

TEST(YamlAliases, mergeKeysFollowYamlsPrecedence) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view out;  // the merged map "x", written
  };
  // Merged entries take the place of the << key, which is why the first two rows come out in
  // different orders. In the row with p and q, p brings a and b, q can add only c, and the map's
  // own c then wins. In the row with base and mid, mid becomes z: 0 and a: 1, as its own a beats
  // the one in base, and x takes both before adding m.
  const Case cases[] = {
      {"keys written in the map win", "b: &b {a: 1, b: 2}\nx:\n  <<: *b\n  b: 3\n", "a: 1\nb: 3\n"},
      {"even when written before the merge", "b: &b {a: 1, b: 2}\nx:\n  b: 3\n  <<: *b\n",
       "b: 3\na: 1\n"},
      {"the earlier merged map wins",
       "p: &p {a: p, b: p}\nq: &q {b: q, c: q}\nx:\n  <<: [*p, *q]\n  c: own\n",
       "a: p\nb: p\nc: own\n"},
      {"an inline map merges too", "x: {<<: {a: 1, b: 1}, b: 2}", "a: 1\nb: 2\n"},
      {"merged maps bring their own merges",
       "base: &base {a: 0, z: 0}\nmid: &mid {<<: *base, a: 1}\nx: {<<: *mid, m: 2}",
       "z: 0\na: 1\nm: 2\n"},
      {"a quoted << is an ordinary key", "x: {'<<': {a: 1}, b: 2}", "'<<':\n  a: 1\nb: 2\n"},
      {"an empty merge list adds nothing", "x: {<<: [], a: 1}", "a: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const YamlNode doc = parsed(c.in);
    // Compared as text because node equality ignores the order of a map's entries, and the order
    // is part of what is checked here.
    EXPECT_EQ(written(valueOf(doc, "x")), c.out);
    expectRoundTrip(doc);
  }
}

TEST(YamlAliases, badAliasesAndMergesAreRefused) {
  struct Case {
    std::string_view in;
    const Error* error;
  };
  // An anchor cannot be used inside its own node, so a list that holds itself is an unknown anchor
  // and no cycle can arise. Keys clash by their text alone: 1 and a quoted 1 are duplicates
  // although their kinds differ. A second << in one map is a duplicate as well; several maps are
  // merged through a list. A key must be a scalar, also when it comes from an alias.
  const Case cases[] = {
      {"x: {<<: 1}", &errors::yamlBadMerge},
      {"x: {<<: [{a: 1}, 2]}", &errors::yamlBadMerge},
      {"a: [1]\nx: {<<: *missing}", &errors::yamlUnknownAnchor},
      {"a: &a [*a]", &errors::yamlUnknownAnchor},
      {"a: 1\na: 2", &errors::yamlDuplicateKey},
      {"1: x\n'1': y", &errors::yamlDuplicateKey},
      {"x: {<<: {a: 1}, <<: {b: 1}}", &errors::yamlDuplicateKey},
      {"? {a: 1}\n: x", &errors::yamlComplexKey},
      {"k: &k [1]\n*k : v", &errors::yamlComplexKey},
      {"a: !!merge x", &errors::yamlBadScalar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto doc = parseYaml(c.in);
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(is(doc.error(), *c.error)) << doc.error().text();
  }
  // A key written next to a merge that brings the same key is no duplicate.
  EXPECT_EQ(written(parsed("a: 1\n<<: {a: 2, b: 2}\n")), "a: 1\nb: 2\n");
}

TEST(YamlAliases, aliasesAreIndependentCopies) {
  YamlNode doc = parsed("a: &x {k: [1, 2]}\nb: *x\nc: *x\n");
  // Changes the list inside b only. If copies shared their nodes, a would grow to three items and
  // c would change with it.
  doc.find("b")->find("k")->push(YamlNode::integer(3));
  EXPECT_EQ(valueOf(doc, "a").find("k")->size(), 2u);
  EXPECT_EQ(valueOf(doc, "b").find("k")->size(), 3u);
  EXPECT_EQ(valueOf(doc, "c"), valueOf(doc, "a"));
  // A redefined anchor names the newest node.
  EXPECT_EQ(written(parsed("a: &x 1\nb: &x 2\nc: *x\n")), "a: 1\nb: 2\nc: 2\n");
}

TEST(YamlAliases, anAliasBombFailsWithinTheBudget) {
  // "Billion laughs": nine aliases per level, nine levels.
  std::string bomb = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Level 0 holds 9 scalars and each further level multiplies that by 9, so fully expanded the
  // last level alone would hold 9 to the power of 10, about 3.5 billion. The text itself has ten
  // short lines.
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    bomb += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ", " : "") + prev;
    bomb += "]\n";
  }
  auto doc = parseYaml(bomb);
  ASSERT_FALSE(doc.has_value());
  // The allowance for aliases must stop this, not the node budget, which has an error of its own.
  EXPECT_TRUE(is(doc.error(), errors::yamlTooManyAliases)) << doc.error().text();

  // Ordinary use of anchors stays well inside: a shared block merged into many entries.
  std::string shared = "common: &c {type: ss, cipher: aes-128-gcm, udp: true}\nproxies:\n";
  // Two thousand aliases to a map of three entries: many copies, but small next to the text that
  // asks for them.
  for (int i = 0; i < 2000; ++i) {
    shared += "  - {<<: *c, name: n" + std::to_string(i) + ", port: " + std::to_string(i) + "}\n";
  }
  auto ok = parseYamlMap(shared);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // The last entry is checked because a limit reached part of the way would show there first.
  EXPECT_TRUE(valueOf(ok->find("proxies")->items()[1999], "udp").isBool());
}

// "x: [0, …]" with n items: the map, its key, the list and the items are n + 3 nodes.
std::string flowList(std::uint64_t n) {
  std::string text = "x: [";
  // The items take 2n - 1 bytes and the frame around them six, so the text does not have to grow
  // again while the loop appends.
  text.reserve(2 * n + 8);
  for (std::uint64_t i = 0; i < n; ++i) text += i ? ",0" : "0";
  return text + "]\n";
}

TEST(YamlLimits, theNodeBudgetCountsOwnNodesAndAliasCopies) {
  struct Case {
    std::string name;
    std::string text;
    const Error* error;  // nullptr: accepted
  };
  // Aliases to a list of nine items (ten nodes each copy) beside `own` scalars of the text: the
  // copies stay within the alias allowance, the whole within or beyond the node budget.
  auto aliases = [](std::uint64_t own, std::uint64_t count) {
    // The anchored list is ten nodes: itself and nine zeros. The pad adds nodes of the text's own,
    // which also keeps the number of copies in proportion to the text.
    std::string text = "a: &a [0, 0, 0, 0, 0, 0, 0, 0, 0]\npad: [";
    for (std::uint64_t i = 0; i < own; ++i) text += i ? ",0" : "0";
    text += "]\nx: [";
    for (std::uint64_t i = 0; i < count; ++i) text += i ? ",*a" : "*a";
    return text + "]\n";
  };
  // The first two rows sit on the budget and one beyond it, three nodes going to the map, its key
  // and the list. With aliases, 120,000 copies of ten nodes beside 400,000 own ones make about 1.6
  // million, and 160,000 copies make about 2 million. yamlMaxNodes has to lie between these two
  // sums, so a change to it means choosing new counts.
  const Case cases[] = {
      {"own nodes up to the budget", flowList(yamlMaxNodes - 3), nullptr},
      {"one own node more", flowList(yamlMaxNodes - 2), &errors::yamlTooManyNodes},
      {"alias copies within the budget", aliases(400'000, 120'000), nullptr},
      {"alias copies beyond the budget", aliases(400'000, 160'000), &errors::yamlTooManyNodes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parseYamlMap(c.text);
    if (!c.error) {
      ASSERT_TRUE(doc.has_value()) << doc.error().text();
      // Shows that the long list really arrived: x has 120,000 items in the alias row and nearly
      // the whole budget in the first one.
      EXPECT_GT(valueOf(*doc, "x").size(), 100'000u);
    } else {
      ASSERT_FALSE(doc.has_value());
      EXPECT_TRUE(is(doc.error(), *c.error)) << doc.error().text();
    }
  }
}

// Depth 3 gives [[[]]]: that many lists, the innermost one empty.
std::string nestedFlow(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Each line is indented two further than the one above, so depth 2 gives a map holding a map. The
// innermost key has an empty value, which adds no level. The text grows with the square of the
// depth, so very deep cases are better built with nestedFlow.
std::string nestedBlock(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) {
    text += std::string(static_cast<std::size_t>(2 * i), ' ') + "k:\n";
  }
  return text;
}

TEST(YamlLimits, nestingIsBounded) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The last row puts an alias into the middle of 100 brackets. As written, the text nests at most
  // 201 levels deep, the root map included, but the copy brings 200 lists below 100 others and the
  // map, 301 in all. The row tests the alias only while yamlMaxDepth lies between those two
  // numbers.
  const Case cases[] = {
      {nestedFlow(yamlMaxDepth), true},
      {nestedFlow(yamlMaxDepth + 1), false},
      {nestedFlow(100000), false},
      {nestedBlock(yamlMaxDepth), true},
      {nestedBlock(yamlMaxDepth + 1), false},
      // An alias does not get around the bound.
      {"a: &a " + nestedFlow(200) + "\nb: " + nestedFlow(100).insert(100, "*a"), false},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters, as one of the texts is 200,002 brackets long or close to it.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto doc = parseYaml(c.text);
    ASSERT_EQ(doc.has_value(), c.ok) << (doc ? "" : doc.error().text());
    if (c.ok) {
      expectRoundTrip(*doc);
    } else {
      EXPECT_TRUE(is(doc.error(), errors::yamlTooDeep)) << doc.error().text();
    }
  }
  // The writer refuses what it could not read back.
  YamlNode deep;
  // The bound is included, so the scalar ends up inside yamlMaxDepth + 1 lists, one more than may
  // be written. Building the tree through push has no such limit, so the writer has to check for
  // itself.
  for (int i = 0; i <= yamlMaxDepth; ++i) {
    YamlNode outer = YamlNode::sequence();
    outer.push(std::move(deep));
    deep = std::move(outer);
  }
  auto text = writeYaml(deep);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(is(text.error(), errors::yamlTooDeep));
  // Also when the innermost collection is empty.
  YamlNode shallow = YamlNode::sequence();
  // Starts from one list and wraps it yamlMaxDepth times, which again makes one list too many,
  // this time with no scalar inside to trip the check.
  for (int i = 1; i <= yamlMaxDepth; ++i) {
    YamlNode outer = YamlNode::sequence();
    outer.push(std::move(shallow));
    shallow = std::move(outer);
  }
  EXPECT_FALSE(writeYaml(shallow).has_value());
  // Taking off the outermost list leaves exactly yamlMaxDepth of them, which is still allowed.
  EXPECT_TRUE(writeYaml(shallow.items()[0]).has_value());
}

TEST(YamlLimits, exactlyOneDocument) {
  struct Case {
    std::string_view text;
    const Error* error;  // nullptr: accepted
  };
  // A trailing --- opens a second document even with nothing after it, while a trailing ... merely
  // ends the first. Where the second document is itself broken, the count is reported and not its
  // syntax, so the reader gives up as soon as it meets that document. Bytes that are not UTF-8 are
  // a syntax error on reading; the writer has a separate error for them.
  const Case cases[] = {
      {"a: 1\n", nullptr},
      {"---\na: 1\n", nullptr},
      {"a: 1\n...\n", nullptr},
      {"%YAML 1.2\n---\na: 1\n", nullptr},
      {"a: 1\n---\nb: 2\n", &errors::yamlNotOneDocument},
      {"a: 1\n---\n", &errors::yamlNotOneDocument},
      {"a: 1\n...\n---\na: 1\n", &errors::yamlNotOneDocument},
      {"", &errors::yamlNotOneDocument},
      {"# only a comment\n", &errors::yamlNotOneDocument},
      {"a: [1, 2\n", &errors::yamlSyntax},
      {"a: b: c\n", &errors::yamlSyntax},
      {"a: 1\n b: 2\n", &errors::yamlSyntax},
      {"a: 1\n---\n[unclosed\n", &errors::yamlNotOneDocument},
      {"a: \xff\n", &errors::yamlSyntax},
      {"a: \"\\q\"\n", &errors::yamlSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Goes through the map entry point, which shows that an empty text is reported as no document
    // rather than as a root that is not a map.
    auto doc = parseYamlMap(c.text);
    if (!c.error) {
      EXPECT_TRUE(doc.has_value()) << doc.error().text();
      continue;
    }
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(is(doc.error(), *c.error)) << doc.error().text();
  }
}

TEST(YamlLimits, theTopLevelMapEntryPointRefusesOtherShapes) {
  // The last text is one document whose root is empty, unlike an empty text, which holds none. It
  // therefore fails for its shape and not for its count.
  const std::string_view texts[] = {"- a\n", "plain\n", "~\n", "'quoted'\n", "[]\n", "---\n"};
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    auto map = parseYamlMap(text);
    ASSERT_FALSE(map.has_value());
    EXPECT_TRUE(is(map.error(), errors::yamlNotMap));
    // Any shape is one document to the general entry point, and survives a rewrite.
    expectRoundTrip(parsed(text));
  }
  // An empty map is still a map; it is the shape that counts, not the content.
  EXPECT_TRUE(parseYamlMap("{}").has_value());
}

// Used by the two tests that follow. It mixes block and flow layout, three ways of writing
// strings, numbers in unusual spellings and merges that stand after the map's own keys. The second
// test holds the same data in another layout, so a change to a value here has to be made there
// too.
constexpr std::string_view subscription = R"(mixed-port: 7890
allow-lan: true
mode: rule
log-level: info
external-controller: 0.0.0.0:9090
secret: ''
x-tidefold-issued: 2024-05-01T08:00:00Z
dns:
  enable: true
  listen: 0.0.0.0:53
  enhanced-mode: fake-ip
  nameserver: [223.5.5.5, 'https://doh.pub/dns-query']
x-defaults: &defaults
  type: ss
  cipher: aes-128-gcm
  udp: true
proxies:
  - {name: "🇭🇰 香港 01", server: hk01.example.net, port: 10001, password: "p@ss:word", <<: *defaults}
  - {name: 🇯🇵 日本 02, type: vmess, server: jp02.example.net, port: 443, uuid: 0123, <<: *defaults}
  - {name: 台湾 03, server: tw03.example.net, port: 0x1F90, password: '#hash', <<: *defaults}
proxy-groups:
  - name: 🚀 节点选择
    type: select
    proxies: [🇭🇰 香港 01, 🇯🇵 日本 02, 台湾 03, DIRECT]
  - name: ♻️ 自动选择
    type: url-test
    url: http://www.gstatic.com/generate_204
    interval: 300
    tolerance: 1e2
    proxies:
      - 🇭🇰 香港 01
      - 🇯🇵 日本 02
rules:
  - DOMAIN-SUFFIX,google.com,🚀 节点选择
  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve
  - MATCH,🚀 节点选择
)";

TEST(YamlDocuments, aSubscriptionShapedConfigurationRoundTrips) {
  const YamlNode doc = *parseYamlMap(subscription);
  const auto proxies = valueOf(doc, "proxies").items();
  // Must hold before the entries are indexed below, up to the third one.
  ASSERT_EQ(proxies.size(), 3u);
  EXPECT_TRUE(valueOf(proxies[0], "name").isString("🇭🇰 香港 01"));
  EXPECT_TRUE(valueOf(proxies[0], "password").isString("p@ss:word"));
  EXPECT_TRUE(valueOf(proxies[0], "type").isString("ss"));
  EXPECT_EQ(valueOf(proxies[0], "udp").asBool(), true);
  // The map's own type wins over the merged default.
  EXPECT_TRUE(valueOf(proxies[1], "type").isString("vmess"));
  // Checked as text, because as a number it would be 123 and the leading zero would be lost.
  EXPECT_EQ(valueOf(proxies[1], "uuid").text(), "0123");
  // The hexadecimal port is 8080; its spelling is checked further down in the rewritten text.
  EXPECT_EQ(valueOf(proxies[2], "port").asInt(), 0x1F90);
  EXPECT_EQ(valueOf(doc, "proxy-groups").items()[0].find("proxies")->size(), 4u);
  EXPECT_EQ(valueOf(doc, "rules").size(), 3u);

  expectRoundTrip(doc);
  // The rewrite keeps plain numbers plain and quoted text quoted.
  const std::string text = written(doc);
  EXPECT_NE(text.find("uuid: 0123\n"), std::string::npos) << text;
  EXPECT_NE(text.find("port: 0x1F90\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tolerance: 1e2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("secret: ''\n"), std::string::npos) << text;
  EXPECT_NE(text.find("password: '#hash'\n"), std::string::npos) << text;
  // This name was double-quoted in the proxy entry but plain in the group lists, so the style
  // belongs to the single node and not to its text.
  EXPECT_NE(text.find("- name: \"🇭🇰 香港 01\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- MATCH,🚀 节点选择\n"), std::string::npos) << text;
}

TEST(YamlDocuments, sortedOutputIgnoresKeyOrderAndFormatting) {
  // The keys come in another order at the top and inside entries, blocks and flow collections are
  // swapped, quotes differ, and the defaults are merged from an inline map or simply written out.
  // The order of lists must stay as it is in the first text, because it counts in a comparison.
  constexpr std::string_view reordered = R"(# the same configuration, written differently
rules: ["DOMAIN-SUFFIX,google.com,🚀 节点选择", "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve", 'MATCH,🚀 节点选择']
proxy-groups:
- {name: 🚀 节点选择, type: select, proxies: [🇭🇰 香港 01, 🇯🇵 日本 02, 台湾 03, DIRECT]}
- proxies: ["🇭🇰 香港 01", 🇯🇵 日本 02]
  interval: 300
  tolerance: 1e2
  type: url-test
  url: "http://www.gstatic.com/generate_204"
  name: ♻️ 自动选择
proxies:
- name: 🇭🇰 香港 01
  server: hk01.example.net
  port: 10001
  password: p@ss:word
  type: ss
  cipher: aes-128-gcm
  udp: true
- {<<: {type: ss, cipher: aes-128-gcm, udp: true}, type: vmess, name: 🇯🇵 日本 02, server: jp02.example.net, port: 443, uuid: 0123}
- {name: 台湾 03, server: tw03.example.net, port: 0x1F90, password: "#hash", type: ss, cipher: aes-128-gcm, udp: true}
x-defaults: {cipher: aes-128-gcm, type: ss, udp: true}
dns: {nameserver: [223.5.5.5, https://doh.pub/dns-query], enhanced-mode: fake-ip, listen: 0.0.0.0:53, enable: true}
x-tidefold-issued: 2024-05-01T08:00:00Z
secret: ""
external-controller: '0.0.0.0:9090'
log-level: info
mode: rule
allow-lan: true
mixed-port: 7890
)";
  const YamlNode a = *parseYamlMap(subscription);
  const YamlNode b = *parseYamlMap(reordered);
  EXPECT_EQ(a, b);
  // The two texts quote the same strings differently, so sorted output can match only if it does
  // not carry over the style of the source. The original order does keep it, and the key order
  // with it, hence the difference on the next line.
  EXPECT_EQ(written(a, YamlOrder::sorted), written(b, YamlOrder::sorted));
  EXPECT_NE(written(a), written(b));

  // A changed value changes the sorted text.
  YamlNode c = b;
  // Edits a copy, so b stays as parsed. The first proxy's port goes from 10001 to 10002, the
  // smallest kind of change that the sorted text has to show.
  c.find("proxies")->items()[0].set("port", YamlNode::integer(10002));
  EXPECT_NE(written(a, YamlOrder::sorted), written(c, YamlOrder::sorted));
}

TEST(YamlDocuments, equalityComparesKindsAndTexts) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // Spelling is part of a value: 0x1F and 31 are the same number but not equal nodes, and neither
  // are ~ and null. Quotes matter only where they change the kind, so a quoted x equals a plain x
  // but a quoted 1 does not equal 1. The same goes for keys, although a single map would treat 1
  // and a quoted 1 as duplicates.
  const Case cases[] = {
      {"{a: 1, b: 2}", "{b: 2, a: 1}", true},
      {"a: 'x'", "a: x", true},
      {"a: 0x1F", "a: 31", false},
      {"a: '1'", "a: 1", false},
      {"a: ~", "a: null", false},
      {"[1, 2]", "[2, 1]", false},
      {"{a: 1}", "{a: 1, b: 2}", false},
      {"{1: a}", "{'1': a}", false},
      {"a: []", "a: {}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    // Compares the outcome of == with the table, so one line serves rows that must be equal and
    // rows that must differ.
    EXPECT_EQ(parsed(c.a) == parsed(c.b), c.equal);
  }
}

TEST(YamlMaps, editingKeepsOrderAndLookup) {
  // Small maps are searched in order, large ones through an index: both must agree.
  for (int size : {3, 40}) {
    SCOPED_TRACE(size);
    YamlNode m = YamlNode::map();
    for (int i = 0; i < size; ++i) m.set("k" + std::to_string(i), YamlNode::integer(i));
    ASSERT_EQ(m.size(), static_cast<std::size_t>(size));

    // set returns the stored node. On an existing key it replaces the value and leaves the entry
    // where it is, so the size stays the same and k1 is still second.
    EXPECT_EQ(m.set("k1", YamlNode::string("one")).text(), "one");  // replaced in place
    EXPECT_EQ(m.size(), static_cast<std::size_t>(size));
    EXPECT_EQ(m.entries()[1].key().text(), "k1");
    // Removing the first entry moves all the others up by one, so an index that keeps positions
    // has to follow. The lookups below would otherwise find the wrong entry.
    EXPECT_TRUE(m.erase("k0"));
    EXPECT_FALSE(m.erase("k0"));
    EXPECT_EQ(m.find("k0"), nullptr);
    EXPECT_TRUE(valueOf(m, "k1").isString("one"));
    EXPECT_EQ(m.entries()[0].key().text(), "k1");
    // With 40 keys this removes k2 and k20 to k29, eleven in all; with 3 keys it removes just k2.
    EXPECT_EQ(m.eraseIf([](const YamlEntry& e) { return e.key().text().starts_with("k2"); }),
              size > 20 ? 11u : 1u);
    // Starts at 3 because k0 and k2 are gone and k1 now holds a string. With three keys the loop
    // has nothing to do.
    for (int i = 3; i < size; ++i) {
      if (std::to_string(i).starts_with("2")) continue;
      EXPECT_EQ(valueOf(m, "k" + std::to_string(i)).asInt(), i);
    }
    m.set("new", YamlNode::boolean(true));
    EXPECT_EQ(m.entries().back().key().text(), "new");
    EXPECT_EQ(valueOf(m, "new").asBool(), true);
    expectRoundTrip(m);
  }
  // A parsed large map looks up its keys, and knows the written type of each key.
  std::string text;
  for (int i = 0; i < 100; ++i) text += std::to_string(i) + ": v" + std::to_string(i) + "\n";
  YamlNode big = parsed(text);
  EXPECT_TRUE(valueOf(big, "57").isString("v57"));
  // The key has the kind integer, yet lookups take its text, so find("57") reaches it.
  EXPECT_TRUE(big.entries()[57].key().isInt());
  EXPECT_FALSE(big.contains("100"));
  // Replaces the value under the existing key and leaves the key itself alone. The line written
  // must be a plain 57; a key added as a new string would come out in quotes.
  big.set("57", YamlNode::string("replaced"));
  EXPECT_EQ(written(big).find("57: replaced\n") != std::string::npos, true);

  // Map and sequence edits turn a scalar into the collection asked for.
  YamlNode n = YamlNode::string("x");
  // Setting a key on a string drops the text and makes the node a map; the push below drops that
  // map in turn. Nothing of the earlier content is left in the list written afterwards.
  n.set("a", YamlNode::integer(1));
  EXPECT_TRUE(n.isMap());
  n.push(YamlNode::integer(2));
  EXPECT_TRUE(n.isSequence());
  n.insert(0, YamlNode::integer(1));
  // A position beyond the end appends, so 99 puts the 3 last.
  n.insert(99, YamlNode::integer(3));
  EXPECT_EQ(written(n), "- 1\n- 2\n- 3\n");
  std::vector<YamlNode> more;
  more.push_back(YamlNode::integer(7));
  more.push_back(YamlNode::string("8"));
  // The vector goes in as a run before the item at position 1 and keeps its order: 1, 7, "8", 2,
  // 3. The 8 was added as a string and is quoted in the text for that reason.
  n.insert(1, std::move(more));
  n.insert(99, std::vector<YamlNode>(1, YamlNode::null()));
  EXPECT_EQ(written(n), "- 1\n- 7\n- \"8\"\n- 2\n- 3\n- null\n");
  // Reading never converts: a lookup on a scalar finds nothing and its items are empty, while the
  // edits above changed the node's kind.
  EXPECT_EQ(YamlNode::string("s").find("a"), nullptr);
  EXPECT_TRUE(YamlNode::integer(1).items().empty());
}

TEST(YamlWrite, aSinkGetsTheSameTextInPieces) {
  std::string text = "common: &c {type: ss, udp: true}\nproxies:\n";
  // Enough entries to take the text past 200,000 bytes, which the check on the number of pieces
  // below depends on.
  for (int i = 0; i < 5000; ++i) {
    text += "  - {<<: *c, name: \"香港 node " + std::to_string(i) +
            "\", port: " + std::to_string(i) + ", password: 'p " + std::to_string(i) + "'}\n";
  }
  text += "rules: [\"DOMAIN,a.example,DIRECT\", MATCH]\nempty: {}\nnone: []\n";
  const YamlNode doc = parsed(text);
  for (YamlOrder order : {YamlOrder::original, YamlOrder::sorted}) {
    const std::string whole = written(doc, order);
    ASSERT_GT(whole.size(), 200'000u);
    std::string joined;
    std::size_t pieces = 0;
    // The sink gets the text in order, in pieces that are not empty. With more than 200,000 bytes
    // in all and fewer than 100,000 in a piece, at least three calls are needed. The view is
    // copied at once by appending it.
    const Error e = writeYaml(doc, order, [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      EXPECT_LT(piece.size(), 100'000u);
      joined += piece;
      ++pieces;
    });
    // An Error converts to true when it holds a failure, so false means that the writing went
    // through.
    EXPECT_FALSE(e) << e.text();
    EXPECT_GT(pieces, 2u);
    EXPECT_EQ(joined, whole);
  }
  // Chosen entries of a map come out as the whole map's text has them.
  const YamlNode small = parsed("b: [1, 2]\na: {y: 1, x: 2}\nc: 'q'\n");
  // Positions count the entries as they stand in the map: b is 0, a is 1 and c is 2.
  auto entriesText = [&](std::vector<std::size_t> positions, YamlOrder order) {
    std::string out;
    const Error e =
        writeYamlEntries(small, positions, order, [&](std::string_view piece) { out += piece; });
    EXPECT_FALSE(e) << e.text();
    return out;
  };
  EXPECT_EQ(entriesText({0, 1, 2}, YamlOrder::original), written(small));
  // The positions are passed in key order here, a before b before c. The order argument is still
  // needed for the keys inside an entry, where y stands before x in the source.
  EXPECT_EQ(entriesText({1, 0, 2}, YamlOrder::sorted), written(small, YamlOrder::sorted));
  EXPECT_EQ(entriesText({2}, YamlOrder::original), "c: 'q'\n");
  // Choosing no entries gives the text of an empty map, not an empty text, so the result can still
  // be read as a document.
  EXPECT_EQ(entriesText({}, YamlOrder::sorted), written(YamlNode::map(), YamlOrder::sorted));
  // The map has three entries, so position 3 is the first one out of range; it is refused with an
  // error.
  EXPECT_TRUE(is(writeYamlEntries(small, std::vector<std::size_t>{3}, YamlOrder::sorted,
                                  [](std::string_view) {}),
                 errors::yamlNotMap));
  // A failure reaches the caller of either form.
  YamlNode bad = YamlNode::map();
  bad.set("k", YamlNode::string("\xff"));
  EXPECT_TRUE(
      is(writeYaml(bad, YamlOrder::sorted, [](std::string_view) {}), errors::yamlInvalidUtf8));
}

TEST(YamlMaps, largeParsedMapsFindDuplicatesAndMergeThroughTheirIndex) {
  std::string keys;
  for (int i = 0; i < 300; ++i) keys += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  struct Case {
    std::string name;
    std::string text;
    const Error* error;
  };
  // The repeated keys come from near the start, from the very end and from about where lookups
  // change from a search in order to the index. If the size at which the index starts is changed,
  // the k16 row should move with it.
  const Case cases[] = {
      {"an early key again late", keys + "k3: again\n", &errors::yamlDuplicateKey},
      {"a late key again", keys + "k299: again\n", &errors::yamlDuplicateKey},
      {"the key right after the index starts", keys + "k16: again\n", &errors::yamlDuplicateKey},
      {"new keys", keys + "k300: new\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parseYaml(c.text);
    if (!c.error) {
      ASSERT_TRUE(doc.has_value()) << doc.error().text();
      // A sample of every seventh key, from k0 to k294, read back by name after the whole map has
      // been built.
      for (int i = 0; i < 300; i += 7) EXPECT_EQ(valueOf(*doc, "k" + std::to_string(i)).asInt(), i);
      EXPECT_TRUE(valueOf(*doc, "k300").isString("new"));
    } else {
      ASSERT_FALSE(doc.has_value());
      EXPECT_TRUE(is(doc.error(), *c.error)) << doc.error().text();
    }
  }
  // A merge into a large map: its own keys win, merged ones fill in, the index knows both.
  std::string merged = "base: &b {k5: merged, extra: merged}\nm:\n  <<: *b\n";
  // The merge stands before these lines, so k5 is already known from the anchor when the map's own
  // k5 arrives, and the own one has to win.
  for (int i = 0; i < 40; ++i) merged += "  k" + std::to_string(i) + ": own\n";
  const YamlNode doc = parsed(merged);
  const YamlNode& m = valueOf(doc, "m");
  // Forty own keys and extra; k5 is in both maps and counts once.
  EXPECT_EQ(m.size(), 41u);
  EXPECT_TRUE(valueOf(m, "k5").isString("own"));
  EXPECT_TRUE(valueOf(m, "extra").isString("merged"));
  EXPECT_TRUE(valueOf(m, "k39").isString("own"));
  // Empty collections read back as such, inline or in block form.
  const YamlNode empties = parsed("a: []\nb: {}\nc: [[], {}]\n");
  EXPECT_TRUE(valueOf(empties, "a").isSequence());
  EXPECT_TRUE(valueOf(empties, "b").isMap());
  EXPECT_EQ(valueOf(empties, "c").size(), 2u);
  expectRoundTrip(empties);
}

TEST(YamlWrite, badTextIsRefused) {
  YamlNode doc = YamlNode::map();
  // The first byte announces a sequence of two, and the second is an ordinary bracket instead of a
  // continuation byte.
  doc.set("bad", YamlNode::string("\xc3\x28"));
  auto text = writeYaml(doc);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(is(text.error(), errors::yamlInvalidUtf8));

  // In order: a slash in an overlong form, a surrogate, a code point just past U+10FFFF, a
  // sequence of three bytes cut off after two, and a continuation byte on its own.
  const std::string_view invalid[] = {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8",
                                      "\x80"};
  for (std::string_view s : invalid) {
    YamlNode key = YamlNode::map();
    // Here the bad text is a key, so keys must go through the same check as values, and in sorted
    // order too.
    key.set(s, YamlNode::integer(1));
    EXPECT_FALSE(writeYaml(key, YamlOrder::sorted).has_value());
  }
}

}  // namespace
}  // namespace base
