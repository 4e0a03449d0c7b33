// Buffers for secrets (subscription bytes, prepared configurations, passwords, derived keys)
// that never leave a copy behind: every byte is overwritten with zeros before its memory is
// released or abandoned by a reallocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base {

// The one family of wipes: every buffer that held a secret is zeroed through these.

// Overwrites n bytes at p with zeros; the compiler may not drop it as a dead store. Each
// system's own call, in secure_zero_<system>.cpp.
void secureZero(void* p, std::size_t n) noexcept;

// Zeroes every byte the string owns (its whole capacity, which may still hold an earlier,
// longer value) and leaves it empty. Call it before a string that held a secret is dropped.
void wipeAndClear(std::string& s) noexcept;
// The same for UTF-16 text of the Windows API (a password read back from an edit control).
void wipeAndClear(std::wstring& s) noexcept;

// The same for a vector of plain bytes or other trivially copyable values.
// clang-format off
template <class T>
  requires std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>
void wipeAndClear(std::vector<T>& v) noexcept {
  // Growing to the capacity never reallocates, so the spare slots become zeroed elements we may
  // legally write to.
  v.resize(v.capacity());
  secureZero(v.data(), v.size() * sizeof(T));
  v.clear();
}
// clang-format on

// Any contiguous range of byte-sized trivially copyable elements (std::string, std::string_view,
// std::vector<std::uint8_t>, std::array, std::span, SecretBuffer). Arrays are left out so that a
// string literal is taken as text without its terminator.
// clang-format off
template <class R>
concept ByteRange =
    std::ranges::contiguous_range<const R&> && std::ranges::sized_range<const R&> &&
    sizeof(std::ranges::range_value_t<const R&>) == 1 &&
    std::is_trivially_copyable_v<std::ranges::range_value_t<const R&>> &&
    !std::is_array_v<std::remove_cvref_t<R>>;
// clang-format on

// A read-only view of bytes, so that one parameter accepts text and byte containers alike.
// Like std::string_view it does not own what it points at.
class ByteView {
 public:
  constexpr ByteView() noexcept = default;
  constexpr ByteView(const std::uint8_t* data, std::size_t size) noexcept
      : data_(data), size_(size) {}
  // clang-format off
  template <class R>
    requires ByteRange<R>
  ByteView(const R& range) noexcept
      : data_(reinterpret_cast<const std::uint8_t*>(std::ranges::data(range))),
        size_(std::ranges::size(range)) {}
  // clang-format on
  // A C string without its terminator; nullptr is empty.
  ByteView(const char* text) noexcept
      : ByteView(text ? std::string_view(text) : std::string_view()) {}

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// An owning, resizable byte buffer whose memory is zeroed whenever it is released: on
// destruction, on move-assignment over it, when a reallocation abandons the old block, and on
// wipe(). Bytes cut off by a shrink are zeroed at once. Move-only, so no copy is made by
// accident; copies are explicit through copyOf.
class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  // n zero bytes.
  explicit SecretBuffer(std::size_t n);
  static SecretBuffer copyOf(ByteView bytes);

  ~SecretBuffer();
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  std::uint8_t* begin() noexcept { return data_; }
  std::uint8_t* end() noexcept { return data_ + size_; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }

  std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  // The contents as text (for example a subscription link or a password).
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

  // Grows with zero bytes or shrinks, zeroing the bytes cut off.
  void resize(std::size_t n);
  // Makes room for n bytes without changing the contents.
  void reserve(std::size_t n);
  // Appends bytes; they may come from this buffer itself.
  void append(ByteView bytes);
  void append(std::uint8_t byte);
  // Zeroes the contents and makes the buffer empty, keeping its memory for reuse.
  void clear() noexcept;
  // Zeroes the contents and releases the memory.
  void wipe() noexcept;

 private:
  void reallocate(std::size_t newCapacity);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Tests only: called with every block a SecretBuffer is about to free, after it was zeroed, so
// a test can check what the freed memory holds without reading freed memory. nullptr removes
// the hook. Not meant to be changed while buffers are in use on other threads.
using SecretReleaseHook = void (*)(const std::uint8_t* data, std::size_t size);
void setSecretReleaseHook(SecretReleaseHook hook) noexcept;

}  // namespace base
