// The command line of a child process, built from separate arguments.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Appends one argument to a command line so that CommandLineToArgvW and the C runtime split it
// back to the same text.
void appendArgument(std::wstring& line, std::wstring_view arg);

}  // namespace platform
