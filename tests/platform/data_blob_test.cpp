// Blobs of the data protection API are zeroed before they are released, exactly once.
#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace platform {
namespace {

struct Released {
  std::vector<std::uint8_t> bytes;  // what the block held when it was released
};
std::vector<Released> released;
// Block lengths by address. The release callback receives only a pointer, so makeBlob leaves the
// length here for recordRelease.
std::map<const std::uint8_t*, std::size_t> sizes;

// Copies the bytes before delete[], because they cannot be read afterwards; the tests then look at
// the copy to see the zeroes.
void recordRelease(std::uint8_t* data) noexcept {
  released.push_back({std::vector<std::uint8_t>(data, data + sizes[data])});
  sizes.erase(data);
  delete[] data;
}

DataBlob makeBlob(const char* text) {
  const std::size_t n = std::strlen(text);
  auto* data = new std::uint8_t[n];
  std::memcpy(data, text, n);
  sizes[data] = n;
  return DataBlob(data, n, recordRelease);
}

TEST(DataBlob, FreeBlobZeroesThenReleasesOnce) {
  released.clear();
  DataBlob blob = makeBlob("secret");
  EXPECT_EQ(blob.view(), "secret");
  freeBlob(blob);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].bytes, std::vector<std::uint8_t>(6, 0));
  EXPECT_TRUE(blob.empty());
  EXPECT_EQ(blob.data(), nullptr);
  // The blob's pointer is null by now, so the callback must not run a second time.
  freeBlob(blob);
  EXPECT_EQ(released.size(), 1u);
}

TEST(DataBlob, EveryOwnerReleasesExactlyOnce) {
  released.clear();
  {
    DataBlob a = makeBlob("one");
    DataBlob b = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), "one");
    DataBlob c = makeBlob("two");
    // Move assignment has to release the block c already owns, while the moved-from a and b
    // release nothing: two blocks, two releases.
    c = std::move(b);  // "two" released here
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(c.view(), "one");
  }
  ASSERT_EQ(released.size(), 2u);
  for (const Released& r : released)
    for (std::uint8_t byte : r.bytes) EXPECT_EQ(byte, 0);
}

}  // namespace
}  // namespace platform
