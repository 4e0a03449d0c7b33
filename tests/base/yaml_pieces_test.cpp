// The read in pieces against the whole read: for every text it either declines or builds the
// tree the whole read builds, and parseYaml gives the same tree or error either way. The writing
// of a large map in parts against the writing on one thread: the same bytes or the same error.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/yaml.h"
#include "proxy_config_gen.h"

namespace base {
namespace {

std::string written(const YamlNode& node, YamlOrder order) {
  auto r = writeYaml(node, order);
  return r ? *r : "error " + std::string(r.error().text());
}

// Cuts at every line it may (pieces of one byte or more) on `threads` threads; true when the
// pieces were accepted, which then must have given the whole read's tree.
bool piecesAgree(std::string_view text, unsigned threads = 3, std::size_t minPiece = 1) {
  auto whole = parseYaml(text, {.threads = 1});
  auto pieces = parseYamlInPieces(text, {.threads = threads, .minPiece = minPiece});
  auto chosen = parseYaml(text, {.threads = threads, .minPiece = minPiece});
  EXPECT_EQ(chosen.has_value(), whole.has_value());
  if (whole && chosen) {
    EXPECT_TRUE(*chosen == *whole);
  } else if (!whole && !chosen) {
    EXPECT_EQ(chosen.error().text(), whole.error().text());
  }
  if (!pieces) return false;
  EXPECT_TRUE(whole.has_value()) << "pieces accepted what the whole read refuses: "
                                 << whole.error().text();
  if (!whole) return true;
  EXPECT_TRUE(*pieces == *whole);
  for (YamlOrder order : {YamlOrder::original, YamlOrder::sorted})
    EXPECT_EQ(written(*pieces, order), written(*whole, order));
  return true;
}

std::string nestedFlow(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Top-level keys, each a flow list of an anchored list of nine items and `aliases` aliases to
// it: within the alias allowance alone, beyond it together when there are enough of them.
std::string aliasKeys(int keys, int aliases) {
  std::string text;
  for (int k = 0; k < keys; ++k) {
    const std::string name = "a" + std::to_string(k);
    text += "k" + std::to_string(k) + ": [&" + name + " [0, 0, 0, 0, 0, 0, 0, 0, 0]";
    for (int i = 0; i < aliases; ++i) text += ", *" + name;
    text += "]\n";
  }
  return text;
}

TEST(YamlPieces, trickyTextsDeclineOrAgree) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;  // whether the pieces may be used
  };
  const std::vector<Case> cases = {
      {"top-level keys", "a: 1\nb: two\nc: [3, 4]\nd: {e: 5}\n", true},
      {"lists indented under their keys", "a:\n  - x\n  - y: 1\n    z: 2\n  - [3]\nb:\n  - q\n",
       true},
      {"lists at column 0", "a:\n- x\n- y: 1\n  z: 2\n-\n- - n\nb: 1\n", true},
      {"empty values and items", "a:\nb:\n  -\n  - \n  - ''\nc:\n", true},
      {"comments everywhere",
       "# head\na: 1 # after\n# between\nb:\n  # inside\n  - x\n# at column 0 inside\n  - y\n"
       "\n\n  - z\n#tail",
       true},
      {"CRLF line ends", "a: 1\r\nb:\r\n  - x\r\n  - \"y\r\n    z\"\r\nc: |\r\n  t\r\n", true},
      {"tabs inside lines", "a:\t1\nb: [x,\ty]\nc:\n  - \"\tq\"\n", true},
      {"block scalars",
       "a: |\n  line\n\n  more\nb: >\n  folded\n  text\nc: |+\n  keep\n\n\nd: |-\n  strip\n\n"
       "e: |2\n    two\nf: |\ng: 1\n",
       true},
      {"multi-line scalars inside a piece", "a: \"x\n  y\"\nb: 'p\n  q'\nc: plain\n  more\n", true},
      {"quoted and odd keys", "\"q\": 1\nb: 2\n'r': 3\n? s\n: 4\nt: 5\n", true},
      {"anchors inside a piece", "a: {p: &x 1, q: *x}\nb: [&y [1, 2], *y]\nc:\n  - &z 3\n", true},
      {"merge keys below the top", "a: {<<: {x: 1}, y: 2}\nb:\n  - {<<: [{p: 1}], q: 2}\n", true},
      {"a large map with a key index",
       [] {
         std::string t;
         for (int i = 0; i < 40; ++i)
           t += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
         return t;
       }(),
       true},
      {"nesting up to the bound in a list piece",
       "x:\n- a\n- " + nestedFlow(yamlMaxDepth - 2) + "\n", true},
      {"nesting beyond the bound in a list piece",
       "x:\n- a\n- " + nestedFlow(yamlMaxDepth - 1) + "\n", false},
      {"aliases within the allowance together", aliasKeys(2, 700), true},
      {"aliases beyond the allowance only together", aliasKeys(2, 1600), false},
      {"double-quoted scalar over a column-0 line", "a: \"x\nb: y\"\nc: 1\n", false},
      {"single-quoted scalar over a column-0 line", "a: 'x\nb: y'\nc: 1\n", false},
      {"flow list over a column-0 line", "a: [1,\nb, 2]\nc: 1\n", false},
      {"flow map over a column-0 line", "a: {x: 1,\ny: 2}\nc: 1\n", false},
      {"flow list over an item line", "a:\n  - [1,\n  - 2]\n", false},
      {"quoted scalar over an item line", "a:\n  - \"x\n  - y\"\n  - z\n", false},
      {"block scalars in items", "a:\n  - |\n    text\n\n  - >-\n    more\n  -\n  - x\n", true},
      {"plain scalars continued in items", "a:\n  - x\n   y\n  - p\n    q\nb: 1\n", true},
      {"a list under a nested key", "a:\n  b:\n  - x\n  - y\nc:\n  - z\n", true},
      {"a list continued after a quoted key", "a:\n  - 1\n\"b\":\n  - x\n  - 2\n", false},
      {"lists of lists", "a:\n  - - 1\n    - 2\n  - - 3\n  -   - 4\n", true},
      {"alias to another piece", "a: &x 1\nb: *x\n", false},
      {"duplicate key in another piece", "a: 1\nb: 2\na: 3\n", false},
      {"duplicate key beside a list piece", "a:\n  - 1\n  - 2\nb: 1\na: 3\n", false},
      {"merge key at the top", "x: 1\n<<: {y: 2}\nz: 3\n", false},
      {"indented root", "  a: 1\n  b: 2\nc: 3\n", false},
      {"indented root alone", "  a: 1\n  b: 2\n", false},
      {"a list at the top", "- a\n- b\nc: 1\n", false},
      {"an item less indented than its list", "a:\n  - x\n y: 1\nb: 2\n", false},
      {"directive", "%YAML 1.2\n---\na: 1\nb: 2\n", false},
      {"document start", "---\na: 1\nb: 2\n", false},
      {"document end", "a: 1\nb: 2\n...\n", false},
      {"two documents", "a: 1\n---\nb: 2\n", false},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "a: 1\nb: 2\n",
       false},
      {"anchor on the root", "&r\na: 1\nb: 2\n", false},
      {"tag on the root", "!!map\na: 1\nb: 2\n", false},
      {"syntax error in the last piece", "a: 1\nb: 2\nc: [\n", false},
      {"bad scalar", "a: 1\nb: !!int x\n", false},
      {"one line", "a: [1, 2, 3]\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(piecesAgree(c.text), c.accepted);
    // Fewer, larger pieces and a single thread agree too.
    piecesAgree(c.text, 1, 8);
  }
}

TEST(YamlPieces, subscriptionsAreReadInPieces) {
  base::bench::ProxyConfigShape medium{2000, 10, 500, 4000};
  const std::string text = base::bench::makeProxyConfig(medium);
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const std::string* t : std::vector<const std::string*>{&text, &crlf}) {
    EXPECT_TRUE(piecesAgree(*t));
    EXPECT_TRUE(piecesAgree(*t, 8, 16 * 1024));
  }
}

TEST(YamlPieces, theNodeBudgetIsTheWholeTexts) {
  // "x:" and a block list of n items: the map, its key, the list and the items are n + 3 nodes.
  auto list = [](std::uint64_t n) {
    std::string text = "x:\n";
    text.reserve(4 * n + 8);
    for (std::uint64_t i = 0; i < n; ++i) text += "- 0\n";
    return text;
  };
  // Pieces stop beyond their own limit, well below the budget, and the text is read whole.
  const std::string small = list(1000);
  EXPECT_TRUE(parseYamlInPieces(small, {.threads = 2, .minPiece = 64}).has_value());
  EXPECT_FALSE(
      parseYamlInPieces(small, {.threads = 2, .minPiece = 64, .pieceNodes = 1000}).has_value());
  EXPECT_TRUE(parseYaml(small, {.threads = 2, .minPiece = 64, .pieceNodes = 1000}).has_value());

  const std::string atBudget = list(yamlMaxNodes - 3);
  EXPECT_FALSE(parseYamlInPieces(atBudget, {.threads = 4}).has_value());
  auto accepted = parseYaml(atBudget, {.threads = 4});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
  EXPECT_EQ(accepted->find("x")->size(), yamlMaxNodes - 3);
  auto refused = parseYaml(list(yamlMaxNodes - 2), {.threads = 4});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(is(refused.error(), errors::yamlTooManyNodes)) << refused.error().text();
}

// A map with long lists of every kind of node the writer treats apart: scalars of each kind and
// style, texts that need quotes or a block, long and empty keys, empty and nested collections.
YamlNode assorted(std::size_t items) {
  auto plain = [](YamlKind kind, std::string text) {
    return *YamlNode::scalar(kind, std::move(text), YamlStyle::plain);
  };
  const std::vector<YamlNode> kinds = {
      YamlNode::string("plain text"),
      YamlNode::string("needs: quotes"),
      YamlNode::string("two\nlines\n"),
      YamlNode::string(" leading blank"),
      YamlNode::string("香港 节点"),
      YamlNode::string("tab\there"),
      YamlNode::string("\x01 control"),
      YamlNode::string("123"),
      YamlNode::string(""),
      *YamlNode::scalar(YamlKind::string, "it's", YamlStyle::singleQuoted),
      *YamlNode::scalar(YamlKind::string, "folded\ntext\n", YamlStyle::folded),
      plain(YamlKind::integer, "0123"),
      plain(YamlKind::floating, "1e3"),
      *YamlNode::scalar(YamlKind::floating, "7"),
      plain(YamlKind::boolean, "True"),
      YamlNode::null(),
      YamlNode(),
      YamlNode::sequence(),
      YamlNode::map(),
  };
  YamlNode root = YamlNode::map();
  root.set("first", YamlNode::string("x"));
  for (int list = 0; list < 3; ++list) {
    YamlNode& l = root.set("list " + std::to_string(list), YamlNode::sequence());
    for (std::size_t i = 0; i < items; ++i) {
      const YamlNode& k = kinds[(i + static_cast<std::size_t>(list)) % kinds.size()];
      if (i % 7 == 3) {
        YamlNode m = YamlNode::map();
        m.set("b", k);
        m.set("a", YamlNode::sequence()).push(k);
        m.set(std::string(250, 'k'), k);
        l.push(std::move(m));
      } else if (i % 11 == 5) {
        YamlNode inner = YamlNode::sequence();
        inner.push(k);
        inner.push(YamlNode::sequence()).push(k);
        l.push(std::move(inner));
      } else {
        l.push(k);
      }
    }
  }
  root.set("short list", YamlNode::sequence()).push(YamlNode::string("one"));
  root.set("empty list", YamlNode::sequence());
  root.set("a map", YamlNode::map()).set("z", YamlNode::integer(1));
  root.set("last", YamlNode::string("end"));
  return root;
}

// Every way of writing, on one thread and in parts on several: the same bytes or the same error.
void expectSameWriting(const YamlNode& root) {
  for (YamlOrder order : {YamlOrder::original, YamlOrder::sorted}) {
    SCOPED_TRACE(order == YamlOrder::sorted ? "sorted" : "original");
    auto one = writeYaml(root, order, 1);
    auto parts = writeYaml(root, order, 4);
    ASSERT_EQ(one.has_value(), parts.has_value());
    if (one) {
      EXPECT_TRUE(*one == *parts);
    } else {
      EXPECT_EQ(one.error(), parts.error());
    }
    std::string streamedOne;
    std::string streamedParts;
    const Error e1 = writeYaml(
        root, order, [&](std::string_view t) { streamedOne += t; }, 1);
    const Error e2 = writeYaml(
        root, order, [&](std::string_view t) { streamedParts += t; }, 4);
    EXPECT_EQ(e1, e2);
    if (!e1) {
      EXPECT_TRUE(streamedOne == streamedParts);
      if (one) {
        EXPECT_TRUE(streamedOne == *one);
      }
    }
    // Some entries, in an order of their own.
    std::vector<std::size_t> positions;
    for (std::size_t i = root.size(); i-- > 0;)
      if (i % 3 != 1) positions.push_back(i);
    std::string entriesOne;
    std::string entriesParts;
    const Error p1 = writeYamlEntries(
        root, positions, order, [&](std::string_view t) { entriesOne += t; }, 1);
    const Error p2 = writeYamlEntries(
        root, positions, order, [&](std::string_view t) { entriesParts += t; }, 4);
    EXPECT_EQ(p1, p2);
    // After an error the sink may have had a part of the text, not always the same part.
    if (!p1) {
      EXPECT_TRUE(entriesOne == entriesParts);
    }
  }
}

TEST(YamlParts, largeMapsAreWrittenInPartsToTheSameText) {
  const YamlNode root = assorted(5000);
  expectSameWriting(root);
  auto text = writeYaml(root, YamlOrder::original, 4);
  ASSERT_TRUE(text.has_value());
  auto back = parseYaml(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(*back == root);

  base::bench::ProxyConfigShape medium{2000, 10, 500, 4000};
  auto config = parseYaml(base::bench::makeProxyConfig(medium));
  ASSERT_TRUE(config.has_value());
  expectSameWriting(*config);
}

TEST(YamlParts, theFirstErrorInTheTextIsTheWriters) {
  // Text that is not UTF-8 early in one list and nesting beyond the bound late in another: the
  // error that comes first in the text's order, whichever part meets its error first.
  YamlNode deep = YamlNode::sequence();
  for (int i = 0; i < yamlMaxDepth; ++i) {
    YamlNode outer = YamlNode::sequence();
    outer.push(std::move(deep));
    deep = std::move(outer);
  }
  for (bool utf8First : {true, false}) {
    SCOPED_TRACE(utf8First ? "bad text first" : "nesting first");
    YamlNode root = assorted(3000);
    auto at = [&](int list) -> std::span<YamlNode> {
      return root.find("list " + std::to_string(list))->items();
    };
    at(utf8First ? 0 : 2)[100] = YamlNode::string("\xff\xfe");
    at(utf8First ? 2 : 0)[2900] = deep;
    expectSameWriting(root);
    auto written = writeYaml(root, YamlOrder::original, 4);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), utf8First ? errors::yamlInvalidUtf8 : errors::yamlTooDeep);
  }
}

}  // namespace
}  // namespace base
