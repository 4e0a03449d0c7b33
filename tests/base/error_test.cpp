#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error sentinel = Error::make("could not fetch profile");
const Error other = Error::make("could not fetch profile");

TEST(Error, EmptyIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_FALSE(is(none, sentinel));
  EXPECT_TRUE(is(none, Error{}));
}

TEST(Error, IdentityNotText) {
  EXPECT_TRUE(sentinel);
  EXPECT_EQ(sentinel, sentinel);
  EXPECT_NE(sentinel, other) << "same text, different identity";
  EXPECT_FALSE(is(sentinel, other));
}

TEST(Error, WrapSeesThroughEveryLevel) {
  Error once = wrapError("tunnel", sentinel);
  Error twice = Error::wrap(once, "starting failed");
  EXPECT_EQ(once.text(), "tunnel: could not fetch profile");
  EXPECT_EQ(twice.text(), "starting failed");
  EXPECT_TRUE(is(twice, sentinel));
  EXPECT_TRUE(is(twice, once));
  EXPECT_FALSE(is(sentinel, once)) << "a cause does not wrap what wraps it";
  EXPECT_FALSE(is(twice, other));
}

TEST(Error, JoinTable) {
  Error a = Error::make("first");
  Error b = Error::make("second");
  struct Case {
    std::vector<Error> in;
    std::string text;
    bool empty;
  } cases[] = {
      {{}, "", true},
      {{Error{}, Error{}}, "", true},
      {{a}, "first", false},
      {{Error{}, a}, "first", false},
      {{a, b}, "first\nsecond", false},
      {{a, Error{}, wrapError("x", b)}, "first\nx: second", false},
  };
  for (const auto& c : cases) {
    Error joined = Error::join(c.in);
    EXPECT_EQ(static_cast<bool>(joined), !c.empty);
    EXPECT_EQ(joined.text(), c.text);
  }
  Error both = joinErrors({wrapError("x", a), b});
  EXPECT_TRUE(is(both, a));
  EXPECT_TRUE(is(both, b));
  EXPECT_FALSE(is(both, sentinel));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail(sentinel);
    return v / 2;
  };
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_TRUE(is(half(3).error(), sentinel));
}

TEST(Error, ContextSentinelsAreDistinct) {
  EXPECT_NE(errors::canceled, errors::deadlineExceeded);
  EXPECT_EQ(errors::canceled.text(), "context canceled");
  EXPECT_EQ(errors::deadlineExceeded.text(), "context deadline exceeded");
}

}  // namespace
}  // namespace base
