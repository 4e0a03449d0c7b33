#include "platform/windows/win32.h"

#include <cstdio>

#include "platform/errors.h"

namespace platform::win32 {

// One argument as CommandLineToArgvW and the C runtime split it again: quoted when it is
// empty or holds white space or quotes, backslashes doubled only before a quote.
void appendArgument(std::wstring& line, std::wstring_view arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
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
