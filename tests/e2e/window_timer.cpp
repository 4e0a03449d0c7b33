// Starts a program, reports how long it took until it showed a top-level window and until that
// window was painted, lets it idle, optionally unlocks it and times the home view's first paint,
// then closes it: the Windows half of bench/startup-under-wine.
//   window_timer.exe IDLE_MS [--paint ID] [--type-interval MS] [--unlock PASSWORD HOME_ID]
//                    PROGRAM [ARGS...]
// Prints, each as soon as it is known:
//   shown_ms=N    a visible top-level window of the process exists (from process start)
//   painted_ms=N  the window shows its first paint (from process start): with --paint ID the
//                 control with automation id ID is on screen in the primary-button colour; with
//                 "--paint ." the centre of the client area is in the system window colour (a
//                 window that paints nothing but its background)
//   idle          then it stays idle IDLE_MS milliseconds (the script reads its memory)
// With --unlock it then types PASSWORD into the control "password" as a person does, a key every
// --type-interval milliseconds (80 unless given; 0 types it all at once), presses "submit" and
// prints
//   home_ms=N     from the click until the control HOME_ID is on screen in the primary colour
//   idle          and idles IDLE_MS again.
// Last it closes the window and prints "exited=CODE". Exit status 1 when the program does not
// start or a step does not happen within 60 s. Pixels are read from the screen, from outside:
// nothing runs inside the program.
#include "e2e/driver.h"
// windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/win/wide.h"

namespace {

// The fill of the theme's "primary" buttons.
constexpr COLORREF primaryFill = RGB(0x31, 0x69, 0xD9);
constexpr DWORD stepBound = 60000;

LARGE_INTEGER frequency;

double since(const LARGE_INTEGER& start) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return double(now.QuadPart - start.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

// Polls `done` about every millisecond until it is true or the bound has passed.
template <class F>
bool poll(F&& done) {
  const ULONGLONG end = GetTickCount64() + stepBound;
  while (GetTickCount64() < end) {
    if (done()) return true;
    Sleep(1);
  }
  return false;
}

COLORREF screenPixel(POINT at) {
  HDC screen = GetDC(nullptr);
  const COLORREF c = GetPixel(screen, at.x, at.y);
  ReleaseDC(nullptr, screen);
  return c;
}

// True once `id` (or, for ".", the window itself) shows its first paint on screen.
bool painted(HWND window, const std::string& id) {
  if (id == ".") {
    RECT client{};
    if (!GetClientRect(window, &client)) return false;
    POINT centre{client.right / 2, client.bottom / 2};
    ClientToScreen(window, &centre);
    return screenPixel(centre) == GetSysColor(COLOR_WINDOW);
  }
  HWND control = e2e::findById(window, id);
  if (control == nullptr || !e2e::visible(control)) return false;
  RECT r{};
  if (!GetWindowRect(control, &r) || r.right - r.left < 8) return false;
  // Inside the rounded fill, left of the caption.
  return screenPixel(POINT{r.left + 4, (r.top + r.bottom) / 2}) == primaryFill;
}

void idle(int ms) {
  std::puts("idle");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(ms));
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const auto usage = [] {
    std::fputs(
        "usage: window_timer IDLE_MS [--paint ID] [--type-interval MS] "
        "[--unlock PASSWORD HOME_ID] PROGRAM [ARGS...]\n",
        stderr);
    return 2;
  };
  if (argc < 3) return usage();
  const int idleMs = _wtoi(argv[1]);
  int next = 2;
  std::string paintId, password, homeId;
  int typeIntervalMs = 80;
  while (next < argc && std::wstring(argv[next]).starts_with(L"--")) {
    const std::wstring option = argv[next];
    if (option == L"--paint" && next + 1 < argc) {
      paintId = base::win::narrow(argv[next + 1]);
      next += 2;
    } else if (option == L"--type-interval" && next + 1 < argc) {
      typeIntervalMs = _wtoi(argv[next + 1]);
      next += 2;
    } else if (option == L"--unlock" && next + 2 < argc) {
      password = base::win::narrow(argv[next + 1]);
      homeId = base::win::narrow(argv[next + 2]);
      next += 3;
    } else {
      return usage();
    }
  }
  if (next >= argc) return usage();
  std::vector<std::wstring> args(argv + next + 1, argv + argc);
  LARGE_INTEGER started;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&started);
  std::string error;
  auto process = e2e::Process::start(argv[next], args, &error);
  if (!process) {
    std::fprintf(stderr, "window_timer: %s\n", error.c_str());
    return 1;
  }
  HWND window = nullptr;
  const auto fail = [&](const char* what) {
    process->kill();
    std::fprintf(stderr, "window_timer: %s\n", what);
    return 1;
  };
  if (!poll([&] {
        for (HWND w : e2e::topLevelWindows(process->id(), L"")) {
          if (e2e::visible(w)) window = w;
        }
        return window != nullptr;
      })) {
    return fail("no window");
  }
  std::printf("shown_ms=%.1f\n", since(started));
  std::fflush(stdout);
  if (!paintId.empty()) {
    if (!poll([&] { return painted(window, paintId); })) return fail("no first paint");
    std::printf("painted_ms=%.1f\n", since(started));
    std::fflush(stdout);
  }
  idle(idleMs);
  if (!homeId.empty()) {
    HWND edit = e2e::findById(window, "password");
    HWND submit = e2e::findById(window, "submit");
    if (edit == nullptr || submit == nullptr) return fail("no password field");
    for (wchar_t unit : base::win::widen(password)) {
      PostMessageW(edit, WM_CHAR, unit, 1);
      if (typeIntervalMs > 0) Sleep(static_cast<DWORD>(typeIntervalMs));
    }
    e2e::type(edit, "");
    LARGE_INTEGER clicked;
    QueryPerformanceCounter(&clicked);
    e2e::click(submit);
    if (!poll([&] { return painted(window, homeId); })) return fail("no home view");
    std::printf("home_ms=%.1f\n", since(clicked));
    std::fflush(stdout);
    idle(idleMs);
  }
  e2e::close(window);
  auto code = process->waitExit(std::chrono::milliseconds(20000));
  if (!code) process->kill();
  std::printf("exited=%lu\n", code ? static_cast<unsigned long>(*code) : 999ul);
  return 0;
}
