// UTF-8 and UTF-16 conversion for Win32 calls; the program's texts are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace base::win {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

}  // namespace base::win
