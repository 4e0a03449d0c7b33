// The ports bundled for the code that needs several of them. A member is null where the
// system has no implementation (natively only `files` exists); tests fill in fakes.
#pragma once

#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_info.h"

namespace platform {

struct Ports {
  Files* files = nullptr;
  DataProtection* protection = nullptr;
  InternetSettings* internetSettings = nullptr;
  InternetOptions* internetOptions = nullptr;
  ProgramRunner* programs = nullptr;
  SystemInfo* system = nullptr;
};

// The operating system's implementations, alive for the whole process.
Ports systemPorts();

}  // namespace platform
