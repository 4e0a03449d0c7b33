#include "platform/windows/command_line.h"

namespace platform {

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

}  // namespace platform
