// One owner for the handles of the Windows API: it closes what it holds when it goes out of
// scope, with one alias per kind of handle the program uses.
//
//   base::win::Handle file(CreateFileW(...));
//   if (!file) return base::win::lastError("CreateFileW");
//   base::win::RegKey key;
//   RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, key.put());
#pragma once

#include <utility>

#include "base/win/prelude.h"

namespace base::win {

// Owns one value of Traits::Value. Traits gives `static Value empty()`, `bool valid(Value)` and
// `void close(Value)`; they may be members, so that a kind whose closing needs more than the
// value (ReleaseDC needs the window) keeps that beside it.
template <class Traits>
class Scoped {
 public:
  using Value = typename Traits::Value;

  Scoped() noexcept = default;
  explicit Scoped(Value value, Traits traits = {}) noexcept
      : value_(value), traits_(std::move(traits)) {}
  Scoped(Scoped&& other) noexcept
      : value_(std::exchange(other.value_, Traits::empty())), traits_(other.traits_) {}
  Scoped& operator=(Scoped&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, Traits::empty());
      traits_ = other.traits_;
    }
    return *this;
  }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  ~Scoped() { reset(); }

  Value get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return traits_.valid(value_); }

  // Gives the value up without closing it.
  Value release() noexcept { return std::exchange(value_, Traits::empty()); }
  // Closes what it holds and takes `value`.
  void reset(Value value = Traits::empty()) noexcept {
    if (traits_.valid(value_)) traits_.close(value_);
    value_ = value;
  }
  // Closes what it holds and returns where a call that hands out a new value writes it.
  Value* put() noexcept {
    reset();
    return &value_;
  }

 private:
  Value value_ = Traits::empty();
  [[no_unique_address]] Traits traits_{};
};

// Traits for a kind that is empty as `none` and closed by the function `closeFunction`.
template <class V, auto closeFunction, V none = V{}>
struct ClosedBy {
  using Value = V;
  static constexpr V empty() noexcept { return none; }
  static bool valid(V v) noexcept { return v != none; }
  static void close(V v) noexcept { (void)closeFunction(v); }
};

// A kernel handle (file, process, thread, event, pipe, job); both null and
// INVALID_HANDLE_VALUE count as none, since CreateFileW and the others disagree.
struct HandleTraits {
  using Value = HANDLE;
  static constexpr HANDLE empty() noexcept { return nullptr; }
  static bool valid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) noexcept { CloseHandle(h); }
};
using Handle = Scoped<HandleTraits>;

// A search of FindFirstFileW.
struct FindHandleTraits : HandleTraits {
  static void close(HANDLE h) noexcept { FindClose(h); }
};
using FindHandle = Scoped<FindHandleTraits>;

// An open registry key.
using RegKey = Scoped<ClosedBy<HKEY, RegCloseKey>>;

// Memory the system allocated with LocalAlloc for the caller (FormatMessageW's buffer,
// CommandLineToArgvW's array, a security descriptor, a data protection blob); P is the pointer
// type.
template <class P>
struct LocalMemoryTraits {
  using Value = P;
  static constexpr P empty() noexcept { return nullptr; }
  static bool valid(P p) noexcept { return p != nullptr; }
  static void close(P p) noexcept { LocalFree(reinterpret_cast<HLOCAL>(p)); }
};
template <class P>
using LocalMemory = Scoped<LocalMemoryTraits<P>>;

// A GDI object (brush, pen, bitmap, font, region), deleted with DeleteObject.
template <class H>
struct GdiObjectTraits {
  using Value = H;
  static constexpr H empty() noexcept { return nullptr; }
  static bool valid(H h) noexcept { return h != nullptr; }
  static void close(H h) noexcept { DeleteObject(h); }
};
template <class H>
using GdiObject = Scoped<GdiObjectTraits<H>>;
using Brush = GdiObject<HBRUSH>;
using Pen = GdiObject<HPEN>;
using Bitmap = GdiObject<HBITMAP>;
using Font = GdiObject<HFONT>;
using Region = GdiObject<HRGN>;

// A memory device context of CreateCompatibleDC, deleted with DeleteDC.
using MemoryDC = Scoped<ClosedBy<HDC, DeleteDC>>;

// A device context of GetDC, released to the window it came from.
struct WindowDCTraits {
  using Value = HDC;
  HWND window = nullptr;
  static constexpr HDC empty() noexcept { return nullptr; }
  static bool valid(HDC dc) noexcept { return dc != nullptr; }
  void close(HDC dc) const noexcept { ReleaseDC(window, dc); }
};
using WindowDC = Scoped<WindowDCTraits>;

// GetDC(window) owned: released with ReleaseDC(window, dc); a null window is the screen.
inline WindowDC windowDC(HWND window) noexcept {
  return WindowDC(GetDC(window), WindowDCTraits{window});
}

}  // namespace base::win
