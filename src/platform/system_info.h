// The system information port: who runs the process, and where things are.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // The user entry of the process token as a string SID ("S-1-5-21-...").
  virtual base::Result<std::string> currentUserSid() = 0;
  // GetSystemDirectoryW.
  virtual base::Result<std::string> systemDirectory() = 0;
  // The full path of the running executable.
  virtual base::Result<std::string> executablePath() = 0;
  // The known folder FOLDERID_LocalAppData, created if missing (KF_FLAG_CREATE).
  virtual base::Result<std::string> localAppData() = 0;
};

}  // namespace platform
