// The Windows implementations of the ports, for the process entry and for tests that use one
// of them on its own.
#pragma once

#include <memory>
#include <string_view>

#include "platform/ports.h"

namespace platform {

Files& windowsFiles();
DataProtection& windowsDataProtection();
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings.
InternetSettings& windowsInternetSettings();
// The same operations on another key below HKEY_CURRENT_USER (tests use a scratch key).
std::unique_ptr<InternetSettings> currentUserKey(std::string_view subkey);
InternetOptions& windowsInternetOptions();
ProgramRunner& windowsProgramRunner();
SystemInfo& windowsSystemInfo();

}  // namespace platform
