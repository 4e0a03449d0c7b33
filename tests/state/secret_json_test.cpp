// The wipe of JSON trees that held a secret, at the nesting depth the parser allows.
#include "state/secret_json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/small_stack.h"

namespace state {
namespace {

// Far below what a recursion per level needs for maxJsonDepth levels, and plenty for a loop.
constexpr std::size_t smallStack = 256 * 1024;

TEST(WipeJsonStrings, WipesAtTheParsersDepthLimitOnASmallStack) {
  struct Case {
    const char* name;
    std::string open, close;  // one step in
    int depth;                // nesting levels per step
  };
  const Case cases[] = {
      {"arrays", "[", "]", 1},
      {"objects", R"({"k":)", "}", 1},
      {"arrays in objects", R"({"k":[)", "]}", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int levels = base::maxJsonDepth / c.depth;
    std::string text;
    for (int i = 0; i < levels; ++i) text += c.open;
    text += R"("https://sub.example/sub/token")";
    for (int i = 0; i < levels; ++i) text += c.close;
    auto tree = base::parseJson(text);
    ASSERT_TRUE(tree) << tree.error().text();

    ASSERT_TRUE(testsupport::runOnSmallStack(smallStack, [&] { wipeJsonStrings(*tree); }));

    // The innermost value, reached without recursion either.
    const base::Json* at = &*tree;
    while (at->is_structured()) at = &*at->begin();
    ASSERT_TRUE(at->is_string());
    EXPECT_EQ(at->get_ref<const std::string&>(), "");
  }
}

TEST(WipeJsonStrings, ZeroesEveryStringValueAndKeepsTheShape) {
  auto tree = base::parseJson(
      R"([{"name":"a","link":"https://x/sub/one","n":1,"deep":[["two",null,true]]},"three",{}])");
  ASSERT_TRUE(tree);
  wipeJsonStrings(*tree);
  EXPECT_EQ(base::writeJson(*tree).value(),
            R"([{"name":"","link":"","n":1,"deep":[["",null,true]]},"",{}])");
  base::Json single = "secret";
  wipeJsonStrings(single);
  EXPECT_EQ(single, "");
}

}  // namespace
}  // namespace state
