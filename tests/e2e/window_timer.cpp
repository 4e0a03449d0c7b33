// Starts a program, reports how long it took until it showed a top-level window, lets it idle,
// then closes it: the Windows half of bench/startup-under-wine.
//   window_timer.exe IDLE_MS PROGRAM [ARGS...]
// Prints "shown_ms=N" as soon as a visible top-level window of the process exists, stays idle
// IDLE_MS milliseconds (the script reads the process's memory then), closes the window and
// prints "exited=CODE". Exit status 1 when the program does not start or shows nothing in 60 s.
#include "e2e/driver.h"
// windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 3) {
    std::fputs("usage: window_timer IDLE_MS PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const int idleMs = _wtoi(argv[1]);
  std::vector<std::wstring> args(argv + 3, argv + argc);
  LARGE_INTEGER frequency, started, shown;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&started);
  std::string error;
  auto process = e2e::Process::start(argv[2], args, &error);
  if (!process) {
    std::fprintf(stderr, "window_timer: %s\n", error.c_str());
    return 1;
  }
  HWND window = nullptr;
  const bool ok = e2e::waitUntil(
      [&] {
        for (HWND w : e2e::topLevelWindows(process->id(), L"")) {
          if (e2e::visible(w)) window = w;
        }
        return window != nullptr;
      },
      std::chrono::milliseconds(60000));
  QueryPerformanceCounter(&shown);
  if (!ok) {
    process->kill();
    std::fputs("window_timer: no window\n", stderr);
    return 1;
  }
  const double ms = double(shown.QuadPart - started.QuadPart) * 1000.0 / double(frequency.QuadPart);
  std::printf("shown_ms=%.1f\n", ms);
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(idleMs));
  e2e::close(window);
  auto code = process->waitExit(std::chrono::milliseconds(20000));
  if (!code) process->kill();
  std::printf("exited=%lu\n", code ? static_cast<unsigned long>(*code) : 999ul);
  return 0;
}
