// UTF-8 and UTF-16 conversion for the Win32 calls; the toolkit's texts are UTF-8.
#pragma once

#include "base/wide.h"

namespace ui::win32 {

using base::narrow;
using base::widen;

}  // namespace ui::win32
