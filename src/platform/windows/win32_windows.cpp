#include "platform/windows/win32.h"

#include <cstdio>

#include "platform/errors.h"

namespace platform::win32 {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

base::Error systemError(std::string_view op, DWORD code) {
  wchar_t* message = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text(op);
  text += ": ";
  if (n && message) {
    std::wstring_view m(message, n);
    while (!m.empty() && (m.back() == L'\r' || m.back() == L'\n' || m.back() == L' '))
      m.remove_suffix(1);
    text += narrow(m);
  } else {
    char number[48];
    std::snprintf(number, sizeof number, "Windows error %lu", static_cast<unsigned long>(code));
    text += number;
  }
  if (message) LocalFree(message);
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return base::Error::wrap(errors::notExist, std::move(text));
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return base::Error::wrap(errors::exist, std::move(text));
    default:
      return base::newError(std::move(text));
  }
}

base::Error lastError(std::string_view op) {
  return systemError(op, GetLastError());
}

}  // namespace platform::win32
