// Forwards to base/win/wide.h for ui/win32, which still includes this name; goes when it
// includes base/win/wide.h itself.
#pragma once

#include "base/win/wide.h"

namespace base {

using win::narrow;
using win::widen;

}  // namespace base
