// Helpers of the Windows ports: UTF-8 and UTF-16 conversion and system error values.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wide.h"

namespace platform::win32 {

using base::narrow;
using base::widen;

// Appends one argument to a command line so that CommandLineToArgvW and the C runtime split it
// back to the same text.
void appendArgument(std::wstring& line, std::wstring_view arg);

// "<op>: <system message>" for a Win32 error code. ERROR_FILE_NOT_FOUND and
// ERROR_PATH_NOT_FOUND wrap errors::notExist, ERROR_ALREADY_EXISTS and ERROR_FILE_EXISTS wrap
// errors::exist.
base::Error systemError(std::string_view op, DWORD code);
// The same for GetLastError().
base::Error lastError(std::string_view op);

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() noexcept = default;
  explicit Handle(HANDLE h) noexcept : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() noexcept {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) noexcept {
    if (*this) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform::win32
