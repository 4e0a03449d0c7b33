// UTF-8 and UTF-16 conversion for the Win32 calls; the toolkit's texts are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace ui::win32 {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

}  // namespace ui::win32
