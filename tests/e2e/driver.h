// Drives FerroWindVPN.exe from another process, as a user would: through its windows only.
// Controls are found by the automation id the program stores on each native window (a global
// atom in the window property "FerroWind.Id"); text is read with WM_GETTEXT, typed with posted
// WM_CHAR, buttons are pressed with posted BM_CLICK, keys go through SendInput with the window
// in the foreground, table cells are read through the other process's memory. Every wait polls
// with a bound. No hook runs inside the program.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::milliseconds;

// How long any wait of the driver lasts at most unless it says otherwise.
inline constexpr Milliseconds defaultBound = 20s;

// Polls `done` every 20 ms until it is true or `bound` has passed; returns its last answer.
bool waitUntil(const std::function<bool()>& done, Milliseconds bound = defaultBound);

// A process started by the driver; the handle is closed when it goes.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  // Starts `exe` with `args`, in the folder of the executable; none (with the reason in
  // `error`) when it cannot start.
  static std::optional<Process> start(const std::wstring& exe,
                                      const std::vector<std::wstring>& args,
                                      std::string* error = nullptr);

  DWORD id() const noexcept { return id_; }
  HANDLE handle() const noexcept { return process_; }
  bool running() const;
  // Waits for the end; the exit code, or none when it still runs after `bound`.
  std::optional<DWORD> waitExit(Milliseconds bound = defaultBound) const;
  // Ends it at once (exit code 1) and waits for the end.
  void kill() const;

 private:
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
};

// ---- finding windows -------------------------------------------------------------------------

// The visible or hidden top-level windows of a process with this title ("" for any title) and,
// when given, this class name.
std::vector<HWND> topLevelWindows(DWORD processId, std::wstring_view title,
                                  std::wstring_view className = {});
// The automation id stored on a window, "" when none.
std::string automationId(HWND window);
// The descendant of `root` with this automation id, or null.
HWND findById(HWND root, std::string_view id);
// The descendants of `root` of this class (L"Button", L"Edit", L"SysListView32", ...).
std::vector<HWND> childrenOfClass(HWND root, std::wstring_view className);
std::wstring classOf(HWND window);

// ---- reading ---------------------------------------------------------------------------------

// The live text of any window or control (edits and combo boxes included), as UTF-8.
std::string text(HWND window);
bool visible(HWND window);
bool enabled(HWND window);
// A check box's state.
bool checked(HWND window);
// The control that has the keyboard focus in the thread of `window`, or null.
HWND focused(HWND window);
// The cells of a table: the list-view control inside `table` (or `table` itself), read with
// LVM_GETITEMTEXTW through memory of the owning process.
std::vector<std::vector<std::string>> tableCells(HWND table);
// Selects row `row` of a table (-1 clears the selection) as a click would: the list view tells
// the program through LVN_ITEMCHANGED. False when the table or its process cannot be reached.
bool selectRow(HWND table, int row);
// Selects item `index` of a combo box and tells its parent (CBN_SELCHANGE), as a pick does.
void selectItem(HWND combo, int index);
// The column titles of the same list-view control (LVM_GETCOLUMNW, the same way).
std::vector<std::string> tableColumns(HWND table);
// Client size of a window in pixels.
SIZE clientSize(HWND window);
// The texts of the tools of the notification area's tooltips: those of the process that owns the
// shell's tray window (Wine's explorer.exe keeps one tooltip per icon and updates it on every
// NIM_MODIFY), read with TTM_ENUMTOOLSW through memory of that process. Only icons on show
// count: the tooltip Wine keeps after NIM_DELETE has an empty tool rectangle. Empty when there
// is no tray window or its process cannot be reached.
std::vector<std::string> trayToolTips();

// ---- acting ----------------------------------------------------------------------------------

// Replaces the text (WM_SETTEXT).
void setText(HWND control, std::string_view text);
// Types the text into the control, one posted WM_CHAR per UTF-16 unit.
void type(HWND control, std::string_view text);
// Presses a button (posted, so a modal loop the click opens does not block the driver).
void click(HWND button);
// Brings `top` to the foreground, focuses `control` (when given) and presses the key through
// SendInput (with Shift held when `shift`).
bool pressKey(HWND top, HWND control, WORD virtualKey, bool shift = false);
// Asks a window to close (posted WM_CLOSE).
void close(HWND window);

// ---- screenshots -----------------------------------------------------------------------------

// Saves the screen pixels of the window's rectangle as a 24-bit BMP file; false on failure.
bool screenshot(HWND window, const std::wstring& path);

}  // namespace e2e
