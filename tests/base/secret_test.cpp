#include "base/secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace base {
namespace {

// What the release hook saw: the size of each freed block and whether it was all zeros.
struct Release {
  std::size_t size;
  bool zero;
};
std::vector<Release>* releases = nullptr;

void recordRelease(const std::uint8_t* data, std::size_t size) {
  if (!releases) return;
  releases->push_back(
      {size, std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; })});
}

// Installs the release hook for one test.
class SecretBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    releases = &seen;
    setSecretReleaseHook(recordRelease);
  }
  void TearDown() override {
    setSecretReleaseHook(nullptr);
    releases = nullptr;
  }
  std::vector<Release> seen;
};

bool allZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

const std::string secretText = "correct horse battery staple, a password of some length";

TEST_F(SecretBufferTest, EveryAbandonedBlockIsZeroedBeforeItIsFreed) {
  struct Case {
    const char* name;
    std::function<void(SecretBuffer&)> op;
  };
  const Case cases[] = {
      {"destruction", [](SecretBuffer& b) { SecretBuffer gone = std::move(b); }},
      {"wipe", [](SecretBuffer& b) { b.wipe(); }},
      {"move assignment over it", [](SecretBuffer& b) { b = SecretBuffer::copyOf("other"); }},
      {"append past capacity", [](SecretBuffer& b) { b.append(std::string(b.capacity(), 'x')); }},
      {"append of itself", [](SecretBuffer& b) { b.append(b); }},
      {"append of one byte",
       [](SecretBuffer& b) {
         b.resize(b.capacity());
         b.append(std::uint8_t{7});
       }},
      {"resize past capacity", [](SecretBuffer& b) { b.resize(b.capacity() + 1); }},
      {"reserve past capacity", [](SecretBuffer& b) { b.reserve(b.capacity() * 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    SecretBuffer b = SecretBuffer::copyOf(secretText);
    const std::size_t oldCapacity = b.capacity();
    c.op(b);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().size, oldCapacity);
    for (const Release& r : seen) EXPECT_TRUE(r.zero);
  }
}

TEST_F(SecretBufferTest, DestructorAndWipeZeroAndFreeOnce) {
  {
    SecretBuffer b = SecretBuffer::copyOf(secretText);
    b.wipe();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.data(), nullptr);
  }
  // wipe released the block; the destructor has nothing left to free.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].zero);
}

TEST_F(SecretBufferTest, MoveHandsOverTheBlockWithoutCopying) {
  SecretBuffer a = SecretBuffer::copyOf(secretText);
  const std::uint8_t* block = a.data();
  SecretBuffer b(std::move(a));
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(b.view(), secretText);
  EXPECT_TRUE(a.empty());  // a moved-from buffer is empty
  EXPECT_EQ(a.data(), nullptr);

  SecretBuffer c;
  c = std::move(b);
  EXPECT_EQ(c.data(), block);
  EXPECT_TRUE(seen.empty());  // nothing freed so far, so no stale copy exists
}

TEST_F(SecretBufferTest, ShrinkAndClearZeroTheBytesTheyDrop) {
  // The dropped bytes stay inside the block the buffer owns, so reading them is well defined.
  SecretBuffer b = SecretBuffer::copyOf(secretText);
  const std::uint8_t* block = b.data();
  b.resize(6);
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(b.view(), secretText.substr(0, 6));
  EXPECT_TRUE(allZero(b.data() + 6, secretText.size() - 6));

  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), block);
  EXPECT_TRUE(allZero(b.data(), b.capacity()));
  EXPECT_TRUE(seen.empty());
}

TEST_F(SecretBufferTest, GrowthKeepsContentsAndFillsWithZeros) {
  SecretBuffer b(3);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_TRUE(allZero(b.data(), 3));

  SecretBuffer s;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string piece(static_cast<std::size_t>(i % 7), static_cast<char>('a' + i % 26));
    s.append(piece);
    expected += piece;
  }
  EXPECT_EQ(s.view(), expected);
  s.resize(s.size() + 5);
  EXPECT_EQ(s.view().substr(0, expected.size()), expected);
  EXPECT_TRUE(allZero(s.data() + expected.size(), 5));
}

TEST_F(SecretBufferTest, AppendOfItselfWithinAndPastCapacity) {
  SecretBuffer b = SecretBuffer::copyOf("abc");
  b.append(b);  // reallocates: the source lies in the block being replaced
  EXPECT_EQ(b.view(), "abcabc");
  b.reserve(64);
  const std::uint8_t* block = b.data();
  b.append(ByteView(b.data() + 1, 2));  // fits: no reallocation
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(b.view(), "abcabcbc");
}

TEST(SecretBuffer, CopyOfTakesAnyByteRange) {
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
  const std::array<char, 3> chars = {'x', '\0', 'y'};
  EXPECT_EQ(SecretBuffer::copyOf(bytes).size(), 4u);
  EXPECT_EQ(SecretBuffer::copyOf(bytes)[3], 255);
  EXPECT_EQ(SecretBuffer::copyOf(chars).view(), std::string_view("x\0y", 3));
  EXPECT_EQ(SecretBuffer::copyOf("lit").size(), 3u);  // no terminator
  EXPECT_EQ(SecretBuffer::copyOf(std::string("a\0b", 3)).size(), 3u);
  const SecretBuffer original = SecretBuffer::copyOf("key");
  SecretBuffer copy = SecretBuffer::copyOf(original);
  EXPECT_EQ(copy.view(), "key");
  EXPECT_NE(copy.data(), original.data());
  EXPECT_TRUE(SecretBuffer::copyOf("").empty());
  EXPECT_TRUE(SecretBuffer::copyOf(static_cast<const char*>(nullptr)).empty());
}

TEST(SecretBuffer, IsMoveOnly) {
  static_assert(!std::is_copy_constructible_v<SecretBuffer>);
  static_assert(!std::is_copy_assignable_v<SecretBuffer>);
  static_assert(std::is_nothrow_move_constructible_v<SecretBuffer>);
  static_assert(std::is_nothrow_move_assignable_v<SecretBuffer>);
}

TEST(WipeAndClear, StringZeroesItsWholeCapacity) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
  };
  const Case cases[] = {
      {"short, inline storage", [] { return std::string("pw"); }},
      {"long, heap storage", [] { return std::string(300, 's'); }},
      {"shrunk after a longer value",
       [] {
         std::string s(300, 's');
         s.resize(4);  // the tail still holds 's' bytes beyond the new size
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = c.make();
    const char* block = s.data();
    const std::size_t capacity = s.capacity();
    wipeAndClear(s);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(s.data(), block);  // same storage, still owned by s
    EXPECT_EQ(s.capacity(), capacity);
    EXPECT_TRUE(std::all_of(block, block + capacity, [](char ch) { return ch == 0; }));
  }
}

TEST(WipeAndClear, WideStringZeroesItsWholeCapacity) {
  // A password edit read back into the same string: a shorter text keeps the longer one's
  // block, and its tail still holds characters of the earlier text.
  struct Case {
    const char* name;
    std::function<std::wstring()> make;
  };
  const Case cases[] = {
      {"short, inline storage", [] { return std::wstring(L"pw"); }},
      {"long, heap storage", [] { return std::wstring(300, L'\x5BC6'); }},
      {"a shorter text after a longer one",
       [] {
         std::wstring s(300, L's');
         s.assign(L"new");
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring s = c.make();
    const wchar_t* block = s.data();
    const std::size_t capacity = s.capacity();
    wipeAndClear(s);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(s.data(), block);  // same storage, still owned by s
    EXPECT_EQ(s.capacity(), capacity);
    EXPECT_TRUE(std::all_of(block, block + capacity, [](wchar_t ch) { return ch == 0; }));
  }
}

TEST(WipeAndClear, VectorZeroesItsWholeCapacity) {
  std::vector<std::uint8_t> bytes(100, 0xAB);
  bytes.resize(10);
  const std::uint8_t* block = bytes.data();
  wipeAndClear(bytes);
  EXPECT_TRUE(bytes.empty());
  ASSERT_EQ(bytes.data(), block);
  EXPECT_TRUE(allZero(block, bytes.capacity()));

  std::vector<std::uint32_t> words(8, 0xDEADBEEF);
  const std::uint32_t* wordBlock = words.data();
  wipeAndClear(words);
  ASSERT_EQ(words.data(), wordBlock);
  EXPECT_TRUE(
      std::all_of(wordBlock, wordBlock + words.capacity(), [](std::uint32_t w) { return w == 0; }));
}

TEST(SecureZero, ZeroesExactlyTheRange) {
  std::array<std::uint8_t, 8> bytes;
  bytes.fill(0x5A);
  secureZero(bytes.data() + 2, 4);
  EXPECT_THAT(bytes, ::testing::ElementsAre(0x5A, 0x5A, 0, 0, 0, 0, 0x5A, 0x5A));
  secureZero(nullptr, 0);  // allowed
}

}  // namespace
}  // namespace base
