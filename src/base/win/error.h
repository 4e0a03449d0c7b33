// Error values for failed Win32 calls, in one text format for every Windows layer.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/win/prelude.h"

namespace base::win {

// "<op>: <system message> (<code>)", or "<op>: Windows error (<code>)" where the system has no
// text for the code. ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND wrap errors::notExist,
// ERROR_ALREADY_EXISTS and ERROR_FILE_EXISTS wrap errors::exist, so callers tell them apart
// with base::is.
base::Error systemError(std::string_view op, DWORD code);
// The same for GetLastError().
base::Error lastError(std::string_view op);

}  // namespace base::win
