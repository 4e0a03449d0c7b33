/*
 * Keeps secret bytes in a move-only heap block and zeroes strings in place. Blocks come from
 * allocate and go back through release, which zeroes them before freeing, so code that replaces
 * data_ must first release the old block with its full capacity_. The methods here also keep the
 * bytes between size_ and capacity_ zeroed, which is why clear and a shrinking resize need to wipe
 * just the part in use.
 */
#include "base/secret.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace base {

namespace {

std::atomic<SecretReleaseHook> releaseHook{nullptr};

std::uint8_t* allocate(std::size_t n) {
  return static_cast<std::uint8_t*>(::operator new(n));
}

// Zeroes a whole block, then frees it.
void release(std::uint8_t* p, std::size_t n) noexcept {
  // An empty or moved-from buffer owns no block, so there is nothing to zero or report to the
  // hook.
  if (!p) return;
  secureZero(p, n);
  if (SecretReleaseHook hook = releaseHook.load(std::memory_order_acquire)) hook(p, n);
  ::operator delete(p);
}

}  // namespace

namespace {

// Growing to the capacity never reallocates; it makes the spare characters writable elements,
// so an earlier, longer value left behind the end is zeroed too.
template <class Char>
void wipeWholeCapacity(std::basic_string<Char>& s) noexcept {
  s.resize(s.capacity());
  secureZero(s.data(), s.size() * sizeof(Char));
  s.clear();
}

}  // namespace

void wipeAndClear(std::string& s) noexcept {
  wipeWholeCapacity(s);
}

void wipeAndClear(std::wstring& s) noexcept {
  wipeWholeCapacity(s);
}

void setSecretReleaseHook(SecretReleaseHook hook) noexcept {
  releaseHook.store(hook, std::memory_order_release);
}

SecretBuffer::SecretBuffer(std::size_t n) {
  if (n == 0) return;
  data_ = allocate(n);
  std::memset(data_, 0, n);
  size_ = capacity_ = n;
}

SecretBuffer SecretBuffer::copyOf(ByteView bytes) {
  SecretBuffer b;
  b.append(bytes);
  return b;
}

SecretBuffer::~SecretBuffer() {
  release(data_, capacity_);
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  // On self-assignment, release would free the very block that the next line takes over.
  if (this != &other) {
    release(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

// Needs newCapacity to be at least size_, otherwise the copy overruns the new block. The fields
// change last, so a failed allocation leaves the buffer as it was.
void SecretBuffer::reallocate(std::size_t newCapacity) {
  std::uint8_t* fresh = allocate(newCapacity);
  if (size_) std::memcpy(fresh, data_, size_);
  std::memset(fresh + size_, 0, newCapacity - size_);
  release(data_, capacity_);
  data_ = fresh;
  capacity_ = newCapacity;
}

void SecretBuffer::resize(std::size_t n) {
  if (n > capacity_) reallocate(n);
  if (n < size_)
    secureZero(data_ + n, size_ - n);
  else if (n > size_)
    std::memset(data_ + size_, 0, n - size_);
  size_ = n;
}

void SecretBuffer::reserve(std::size_t n) {
  if (n > capacity_) reallocate(n);
}

void SecretBuffer::append(ByteView bytes) {
  if (bytes.empty()) return;
  const std::size_t n = bytes.size();
  // The subtraction cannot wrap because size_ never exceeds capacity_, whereas size_ + n could.
  if (n > capacity_ - size_) {
    if (n > SIZE_MAX - size_) throw std::bad_alloc();
    const std::size_t needed = size_ + n;
    // Doubling keeps repeated small appends cheap. With capacity 16 and size 10, appending 10
    // bytes needs 20 and allocates 32; an empty buffer gets exactly n.
    const std::size_t grown = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    // The source may lie in the old block: copy it before that block is released.
    const std::size_t freshCapacity = std::max(needed, grown);
    std::uint8_t* fresh = allocate(freshCapacity);
    if (size_) std::memcpy(fresh, data_, size_);
    std::memcpy(fresh + size_, bytes.data(), n);
    std::memset(fresh + needed, 0, freshCapacity - needed);
    release(data_, capacity_);
    data_ = fresh;
    capacity_ = freshCapacity;
    size_ = needed;
    return;
  }
  std::memmove(data_ + size_, bytes.data(), n);
  size_ += n;
}

void SecretBuffer::append(std::uint8_t byte) {
  append(ByteView(&byte, 1));
}

void SecretBuffer::clear() noexcept {
  secureZero(data_, size_);
  size_ = 0;
}

void SecretBuffer::wipe() noexcept {
  release(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace base
