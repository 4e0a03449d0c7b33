/*
 * Replaces the program's global operator new and delete so that a block's content can be searched
 * at the moment it is given back. The forms of new end in allocate, which puts a small header
 * before each block; the forms of delete end in release, which reads that header, hands the block
 * to inspect and then frees it. watch fills the marker table and switches the search on; stop
 * switches it off and returns what was recorded. The records are fixed arrays and atomics, so
 * noting a finding does not itself allocate.
 */
#include "freed_memory_probe.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace probe {
namespace {

constexpr std::size_t maxMarkers = 4;
constexpr std::size_t maxMarker = 64;
constexpr std::size_t maxFindings = 64;

struct Marker {
  char bytes[maxMarker];
  std::size_t size;
};

// Written only while no watch is on; read by every free while one is.
Marker markers[maxMarkers];
std::size_t markerCount = 0;
std::atomic<bool> watching{false};
std::atomic<std::size_t> findings{0};
std::size_t findingSizes[maxFindings];
std::atomic<std::size_t> freedBlocks{0};

#if defined(__SANITIZE_ADDRESS__)
// FW_PROBE_TRACE=1 prints where each finding was freed.
bool traceFindings() {
  static const bool on = [] {
    const char* v = std::getenv("FW_PROBE_TRACE");
    return v && *v == '1';
  }();
  return on;
}
#endif

// Searches the bytes asked for, not the alignment padding. A block is recorded once, however many
// markers it holds.
void inspect(const void* block, std::size_t size) noexcept {
  if (!watching.load(std::memory_order_acquire)) return;
  freedBlocks.fetch_add(1, std::memory_order_relaxed);
  const std::string_view bytes(static_cast<const char*>(block), size);
  for (std::size_t i = 0; i < markerCount; ++i) {
    if (bytes.find(std::string_view(markers[i].bytes, markers[i].size)) == std::string_view::npos)
      continue;
    const std::size_t n = findings.fetch_add(1, std::memory_order_relaxed);
    // The counter runs on past 64 while the sizes beyond that are dropped, so stop() has to cap
    // it.
    if (n < maxFindings) findingSizes[n] = size;
#if defined(__SANITIZE_ADDRESS__)
    if (traceFindings()) __sanitizer_print_stack_trace();
#endif
    return;
  }
}

// Each block starts behind a header that names the malloc block and the size asked for, so
// that every form of delete knows what to search and what to free.
struct Header {
  void* origin;
  std::size_t size;
};

// Example with a 16-byte header, align 64 and malloc returning 0x1000: 0x1010 is rounded up to
// 0x1040 and the header sits at 0x1030. The extra align + header bytes always cover this shift.
void* allocate(std::size_t size, std::size_t align) noexcept {
  // The plain forms pass 0, which would otherwise divide by zero in the rounding below.
  if (align < alignof(std::max_align_t)) align = alignof(std::max_align_t);
  void* origin = std::malloc(size + align + sizeof(Header));
  if (!origin) return nullptr;
  auto at = reinterpret_cast<std::uintptr_t>(origin) + sizeof(Header);
  at = (at + align - 1) / align * align;
  auto* header = reinterpret_cast<Header*>(at) - 1;
  header->origin = origin;
  header->size = size;
  return reinterpret_cast<void*>(at);
}

void* allocateOrThrow(std::size_t size, std::size_t align) {
  if (void* p = allocate(size, align)) return p;
  throw std::bad_alloc();
}

// Frees the recorded origin, not p, which lies past the start of the malloc block.
void release(void* p) noexcept {
  if (!p) return;
  const Header* header = static_cast<Header*>(p) - 1;
  inspect(p, header->size);
  std::free(header->origin);
}

}  // namespace

void watch(std::initializer_list<std::string_view> wanted) {
  // The order matters: search off, table and counters rewritten, then on again with a release
  // store that pairs with the acquire load in inspect.
  watching.store(false, std::memory_order_release);
  markerCount = 0;
  for (std::string_view m : wanted) {
    // An empty marker would be found in every block, and one too long would overrun the table;
    // both end the program.
    if (markerCount == maxMarkers || m.empty() || m.size() > maxMarker) std::abort();
    std::memcpy(markers[markerCount].bytes, m.data(), m.size());
    markers[markerCount].size = m.size();
    ++markerCount;
  }
  findings.store(0);
  freedBlocks.store(0);
  watching.store(true, std::memory_order_release);
}

std::vector<std::size_t> stop() {
  // Switched off first, so the vector returned here is not part of the watch.
  watching.store(false, std::memory_order_release);
  const std::size_t n = findings.load();
  return std::vector<std::size_t>(findingSizes, findingSizes + (n < maxFindings ? n : maxFindings));
}

std::size_t scanned() {
  return freedBlocks.load();
}

}  // namespace probe

// The replaced global allocation functions, every form.
void* operator new(std::size_t n) {
  return probe::allocateOrThrow(n, 0);
}
void* operator new[](std::size_t n) {
  return probe::allocateOrThrow(n, 0);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return probe::allocate(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return probe::allocate(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return probe::allocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return probe::allocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return probe::allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return probe::allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  probe::release(p);
}
void operator delete[](void* p) noexcept {
  probe::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  probe::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  probe::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  probe::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  probe::release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  probe::release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  probe::release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  probe::release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  probe::release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  probe::release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  probe::release(p);
}
