// The Windows side of the installer tests, run under Wine in the test's own prefix:
//   locked-view <ms>          waits until the client's window "FerroWind VPN" is visible with its
//                             locked view (the visible "解锁客户端" button and a password edit);
//   close <ms>                closes the client through its window (WM_CLOSE, as the tray's
//                             "退出" does) and waits for its process to end;
//   no-client                 succeeds when neither the client's window nor its single-instance
//                             mutex exists;
//   run-all <ms> <program> [args...]
//                             runs the program in a job and waits until every process of the
//                             job has ended (a silent NSIS uninstaller hands over to a copy of
//                             itself and returns at once); exits with the program's exit code;
//   wait-window <ms> <title prefix> <id>
//                             waits until an enabled top-level window whose title begins with
//                             the prefix shows a control with that id (a setup program's page
//                             or message box);
//   press <ms> <title prefix> <id>
//                             the same, then clicks that control once it is enabled;
//   tick <ms> <title prefix>  the same for the window's only check box: ticks it;
//   file-version <file>       prints the file's version resource: "<FileVersion> <ProductVersion>
//                             <ProductName>" from its fixed part and its strings;
//   logon-start <client.exe>  switches logon start on the way the client does: startup.bin
//                             with logon start on, and the logon task through schtasks.exe, its
//                             command naming the installed client;
//   crashed-proxy <port>      leaves the system proxy as a run that crashed while connected
//                             would: pointed at 127.0.0.1:<port>, with the restore journal.
// Exits 0 on success; otherwise prints why and exits 1.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"
#include "base/win/prelude.h"
#include "base/win/library.h"
#include "base/win/scoped.h"
#include "base/win/wide.h"
#include "platform/ports.h"
#include "platform/system_info.h"
#include "platform/windows/command_line.h"
#include "state/startup.h"
#include "state/system_proxy.h"
// windows.h (through win32.h) first.
#include <shellapi.h>

namespace {

using base::win::Handle;
using base::win::narrow;
using base::win::widen;

constexpr wchar_t windowTitle[] = L"FerroWind VPN";
constexpr wchar_t instanceMutex[] = L"Local\\Ferrowind.VPN.App";
constexpr wchar_t unlockButton[] = L"解锁客户端";
constexpr DWORD pollMs = 20;

int fail(const std::string& why) {
  std::fprintf(stderr, "installer_driver: %s\n", why.c_str());
  return 1;
}

std::wstring windowText(HWND window) {
  wchar_t text[256] = {};
  GetWindowTextW(window, text, 256);
  return text;
}

std::wstring className(HWND window) {
  wchar_t name[128] = {};
  GetClassNameW(window, name, 128);
  return name;
}

struct LockedView {
  bool unlockButton = false;
  bool passwordEdit = false;
};

BOOL CALLBACK visitChild(HWND child, LPARAM param) {
  auto* seen = reinterpret_cast<LockedView*>(param);
  if (!IsWindowVisible(child)) return TRUE;
  if (windowText(child) == unlockButton) seen->unlockButton = true;
  if (_wcsicmp(className(child).c_str(), L"Edit") == 0 &&
      (GetWindowLongW(child, GWL_STYLE) & ES_PASSWORD) != 0) {
    seen->passwordEdit = true;
  }
  return TRUE;
}

int lockedView(DWORD limitMs) {
  std::string last = "no window titled \"FerroWind VPN\"";
  for (DWORD waited = 0; waited <= limitMs; waited += pollMs) {
    HWND window = FindWindowW(nullptr, windowTitle);
    if (window != nullptr) {
      LockedView seen;
      EnumChildWindows(window, visitChild, reinterpret_cast<LPARAM>(&seen));
      if (IsWindowVisible(window) && seen.unlockButton && seen.passwordEdit) {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        std::printf("locked view shown by process %lu\n", static_cast<unsigned long>(pid));
        return 0;
      }
      last = std::string("window ") + (IsWindowVisible(window) ? "visible" : "hidden") +
             ", unlock button " + (seen.unlockButton ? "shown" : "not shown") + ", password edit " +
             (seen.passwordEdit ? "shown" : "not shown");
    }
    Sleep(pollMs);
  }
  return fail("no locked view within " + std::to_string(limitMs) + " ms: " + last);
}

int closeClient(DWORD limitMs) {
  HWND window = FindWindowW(nullptr, windowTitle);
  if (window == nullptr) return fail("no window titled \"FerroWind VPN\" to close");
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return fail("cannot open the client's process");
  if (!PostMessageW(window, WM_CLOSE, 0, 0)) return fail("cannot post WM_CLOSE");
  if (WaitForSingleObject(process.get(), limitMs) != WAIT_OBJECT_0) {
    return fail("the client did not end within " + std::to_string(limitMs) + " ms");
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  std::printf("client ended with exit code %lu\n", static_cast<unsigned long>(code));
  return code == 0 ? 0 : fail("the client's exit code is not 0");
}

int noClient() {
  if (FindWindowW(nullptr, windowTitle) != nullptr) return fail("the client's window exists");
  Handle mutex(OpenMutexW(SYNCHRONIZE, FALSE, instanceMutex));
  if (mutex) return fail("the client's single-instance mutex exists");
  return 0;
}

int runAll(DWORD limitMs, const std::vector<std::wstring>& command) {
  std::wstring line;
  for (const auto& arg : command) platform::appendArgument(line, arg);
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail("CreateJobObjectW failed");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &info)) {
    return fail("cannot start " + narrow(line));
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    TerminateProcess(process.get(), 1);
    return fail("AssignProcessToJobObject failed");
  }
  ResumeThread(thread.get());
  for (DWORD waited = 0;; waited += pollMs) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr)) {
      return fail("QueryInformationJobObject failed");
    }
    if (accounting.ActiveProcesses == 0) break;
    if (waited >= limitMs) {
      return fail(narrow(line) + " still runs after " + std::to_string(limitMs) + " ms");
    }
    Sleep(pollMs);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

int fileVersion(const std::wstring& file) {
  // version.dll is no KnownDLL: bound from the system directory, like the program's own
  // optional entry points, so that no executable of the build imports it statically.
  using SizeFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
  using InfoFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
  using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
  const auto GetFileVersionInfoSizeW =
      base::win::systemEntry<SizeFn>(L"version.dll", "GetFileVersionInfoSizeW");
  const auto GetFileVersionInfoW =
      base::win::systemEntry<InfoFn>(L"version.dll", "GetFileVersionInfoW");
  const auto VerQueryValueW = base::win::systemEntry<QueryFn>(L"version.dll", "VerQueryValueW");
  if (!GetFileVersionInfoSizeW || !GetFileVersionInfoW || !VerQueryValueW)
    return fail("version.dll is missing");
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
  if (size == 0) return fail("no version resource in " + narrow(file));
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) {
    return fail("GetFileVersionInfoW failed");
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
      fixed == nullptr) {
    return fail("no fixed version information");
  }
  auto text = [&](const wchar_t* name) -> std::string {
    wchar_t* value = nullptr;
    UINT chars = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\080404B0\\") + name;
    if (!VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &chars) ||
        value == nullptr) {
      return "?";
    }
    return narrow(value);
  };
  std::printf("%lu.%lu.%lu.%lu %s %s\n", static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
              static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
              static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)),
              static_cast<unsigned long>(LOWORD(fixed->dwFileVersionLS)),
              text(L"ProductVersion").c_str(), text(L"ProductName").c_str());
  return 0;
}

// A visible, enabled top-level window whose title begins with the prefix, holding a visible
// control with the id (any id when `id` is 0) that passes `want`.
struct Found {
  HWND window = nullptr;
  HWND control = nullptr;
};

template <class Want>
Found findControl(const std::wstring& prefix, int id, Want want) {
  struct Search {
    const std::wstring& prefix;
    int id;
    Want& want;
    Found found;
  } search{prefix, id, want, {}};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        if (!IsWindowVisible(window) || !IsWindowEnabled(window)) return TRUE;
        if (!windowText(window).starts_with(s->prefix)) return TRUE;
        s->found.window = window;
        EnumChildWindows(
            window,
            [](HWND child, LPARAM p) -> BOOL {
              auto* t = reinterpret_cast<Search*>(p);
              if (!IsWindowVisible(child)) return TRUE;
              if (t->id != 0 && GetDlgCtrlID(child) != t->id) return TRUE;
              if (!t->want(child)) return TRUE;
              t->found.control = child;
              return FALSE;
            },
            param);
        return s->found.control == nullptr;
      },
      reinterpret_cast<LPARAM>(&search));
  if (search.found.control == nullptr) return {};
  return search.found;
}

template <class Want>
Found waitControl(DWORD limitMs, const std::wstring& prefix, int id, Want want) {
  for (DWORD waited = 0; waited <= limitMs; waited += pollMs) {
    if (Found found = findControl(prefix, id, want); found.control) return found;
    Sleep(pollMs);
  }
  return {};
}

int waitWindow(DWORD limitMs, const std::wstring& prefix, int id, bool press) {
  auto want = [press](HWND control) { return !press || IsWindowEnabled(control); };
  Found found = waitControl(limitMs, prefix, id, want);
  if (!found.control) {
    return fail("no window \"" + narrow(prefix) + "...\" with control " + std::to_string(id) +
                (press ? " enabled" : "") + " within " + std::to_string(limitMs) + " ms");
  }
  std::printf("%s: %s\n", narrow(windowText(found.window)).c_str(),
              narrow(windowText(found.control)).c_str());
  // Posted: a click that opens a modal window would hold a sent message until it closes.
  if (press && !PostMessageW(found.control, BM_CLICK, 0, 0)) return fail("cannot post BM_CLICK");
  return 0;
}

int tick(DWORD limitMs, const std::wstring& prefix) {
  auto checkBox = [](HWND control) {
    const LONG type = GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK;
    return _wcsicmp(className(control).c_str(), L"Button") == 0 && IsWindowEnabled(control) &&
           (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX);
  };
  Found found = waitControl(limitMs, prefix, 0, checkBox);
  if (!found.control) return fail("no check box in \"" + narrow(prefix) + "...\"");
  if (SendMessageW(found.control, BM_GETCHECK, 0, 0) == BST_CHECKED) {
    return fail("the check box is ticked already");
  }
  PostMessageW(found.control, BM_CLICK, 0, 0);
  for (DWORD waited = 0; waited <= limitMs; waited += pollMs) {
    if (SendMessageW(found.control, BM_GETCHECK, 0, 0) == BST_CHECKED) {
      std::printf("ticked: %s\n", narrow(windowText(found.control)).c_str());
      return 0;
    }
    Sleep(pollMs);
  }
  return fail("the check box did not tick");
}

// The system information of this process, but with the installed client as the executable:
// the logon task then names the program that a logon would start.
class InstalledClient final : public platform::SystemInfo {
 public:
  InstalledClient(platform::SystemInfo& system, std::string client)
      : system_(system), client_(std::move(client)) {}
  base::Result<std::string> currentUserSid() override { return system_.currentUserSid(); }
  base::Result<std::string> systemDirectory() override { return system_.systemDirectory(); }
  base::Result<std::string> executablePath() override { return client_; }
  base::Result<std::string> localAppData() override { return system_.localAppData(); }

 private:
  platform::SystemInfo& system_;
  std::string client_;
};

int logonStart(const std::string& client) {
  platform::Ports ports = platform::systemPorts();
  InstalledClient system(*ports.system, client);
  ports.system = &system;
  auto dir = app::dataDirectory(ports);
  if (!dir) return fail("data directory: " + dir.error().text());
  state::StartupOptions options;
  options.enabled = true;
  options.systemProxy = true;
  if (base::Error err = state::storeStartup(ports, *dir, options)) {
    return fail("storeStartup: " + err.text());
  }
  if (base::Error err = state::installStartupTask(ports, *dir)) {
    return fail("installStartupTask: " + err.text());
  }
  std::printf("logon start on in %s\n", dir->c_str());
  return 0;
}

int crashedProxy(int port) {
  const platform::Ports ports = platform::systemPorts();
  auto dir = app::dataDirectory(ports);
  if (!dir) return fail("data directory: " + dir.error().text());
  if (base::Error err = state::enableSystemProxy(ports, *dir, port)) {
    return fail("enableSystemProxy: " + err.text());
  }
  // No restore: the process ends as if it had crashed.
  std::printf("system proxy left at 127.0.0.1:%d\n", port);
  return 0;
}

int usage() {
  return fail(
      "usage: installer_driver locked-view <ms> | close <ms> | no-client | "
      "run-all <ms> <program> [args...] | wait-window|press <ms> <title prefix> <id> | "
      "tick <ms> <title prefix> | file-version <file> | logon-start <client.exe> | "
      "crashed-proxy <port>");
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return usage();
  const std::wstring verb = argv[1];
  auto milliseconds = [&](int i) { return static_cast<DWORD>(std::wcstoul(argv[i], nullptr, 10)); };
  if (verb == L"locked-view" && argc == 3) return lockedView(milliseconds(2));
  if (verb == L"close" && argc == 3) return closeClient(milliseconds(2));
  if (verb == L"no-client" && argc == 2) return noClient();
  if (verb == L"run-all" && argc >= 4) {
    return runAll(milliseconds(2), std::vector<std::wstring>(argv + 3, argv + argc));
  }
  if ((verb == L"wait-window" || verb == L"press") && argc == 5) {
    return waitWindow(milliseconds(2), argv[3], std::wcstol(argv[4], nullptr, 10),
                      verb == L"press");
  }
  if (verb == L"tick" && argc == 4) return tick(milliseconds(2), argv[3]);
  if (verb == L"file-version" && argc == 3) return fileVersion(argv[2]);
  if (verb == L"crashed-proxy" && argc == 3) return crashedProxy(std::wcstol(argv[2], nullptr, 10));
  if (verb == L"logon-start" && argc == 3) return logonStart(narrow(argv[2]));
  return usage();
}
