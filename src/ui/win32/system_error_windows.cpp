/*
 * Turns the error code of a failed Win32 call into a readable base::Error, using the text Windows
 * has for that code.
 */
#include "ui/win32/system_error.h"

#include <string>

#include "ui/win32/wide.h"

namespace ui::win32 {

base::Error systemError(std::string_view op, DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string message = n > 0 ? narrow(std::wstring_view(buffer, n)) : std::string();
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  // A code without system text still gives a full message, such as "op: error (1234)".
  if (message.empty()) message = "error";
  return base::newError(std::string(op) + ": " + message + " (" + std::to_string(code) + ")");
}

// Call this straight after the failure: another API call may overwrite the thread's error code.
base::Error lastError(std::string_view op) {
  return systemError(op, GetLastError());
}

}  // namespace ui::win32
