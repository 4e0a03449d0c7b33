// Error values for failed Win32 calls.
#pragma once

#include <string_view>

#include "base/error.h"
#include "ui/win32/win.h"

namespace ui::win32 {

// "<op>: <system message> (<code>)".
base::Error systemError(std::string_view op, DWORD code);
// The same for GetLastError().
base::Error lastError(std::string_view op);

}  // namespace ui::win32
