// Writes the startup options of a machine without a TUN adapter (Wine): TUN off, the system
// proxy on, mode "rule", no logon start, into the data directory of the current user, with the
// program's own startup store, unless startup.bin exists already. The demo (scripts/demo) runs
// it before the program, as the routing controls would write the same choice.
#include <shlobj.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/win/wide.h"
#include "platform/ports.h"
#include "state/startup.h"

int main() {
  PWSTR folder = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder) != S_OK) {
    std::fputs("store_startup: no local application-data folder\n", stderr);
    return 1;
  }
  const std::wstring dir = std::wstring(folder) + L"\\FerroWind VPN";
  CoTaskMemFree(folder);
  std::error_code ec;
  if (std::filesystem::exists(dir + L"\\startup.bin", ec)) return 0;
  std::filesystem::create_directories(dir, ec);
  const platform::Ports ports = platform::systemPorts();
  const state::StartupOptions options{.systemProxy = true, .mode = "rule", .tunDisabled = true};
  if (base::Error err = state::storeStartup(ports, base::win::narrow(dir), options)) {
    std::fprintf(stderr, "store_startup: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
