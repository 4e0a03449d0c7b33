// The read in pieces against the whole read: for every text it either declines or builds the
// tree the whole read builds, and parseYaml gives the same tree or error either way.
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

}  // namespace
}  // namespace base
