// The POSIX file system port (native builds).
#pragma once

#include "platform/files.h"
#include "platform/ports.h"

namespace platform {

Files& posixFiles();

}  // namespace platform
