#include "base/win/error.h"

#include <string>

#include "base/win/scoped.h"
#include "base/win/wide.h"

namespace base::win {

namespace {

std::string systemMessage(DWORD code) {
  LocalMemory<wchar_t*> buffer;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
  if (n == 0 || !buffer) return {};
  std::wstring_view m(buffer.get(), n);
  // The system's texts end in a full stop and a line break.
  while (!m.empty() &&
         (m.back() == L'\r' || m.back() == L'\n' || m.back() == L' ' || m.back() == L'.')) {
    m.remove_suffix(1);
  }
  return narrow(m);
}

}  // namespace

base::Error systemError(std::string_view op, DWORD code) {
  std::string message = systemMessage(code);
  if (message.empty()) message = "Windows error";
  std::string text = std::string(op) + ": " + message + " (" + std::to_string(code) + ")";
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return base::Error::wrap(base::errors::notExist, std::move(text));
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return base::Error::wrap(base::errors::exist, std::move(text));
    default:
      return base::newError(std::move(text));
  }
}

base::Error lastError(std::string_view op) {
  return systemError(op, GetLastError());
}

}  // namespace base::win
