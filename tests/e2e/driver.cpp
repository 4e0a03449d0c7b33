/*
 * Drives another process's windows from outside, through window handles and messages. A caller
 * starts a `Process`, finds its windows by title, class or automation id, then reads or acts on
 * the controls found. Messages that need an answer go through `sendWithTimeout`, so a hung window
 * cannot block the driver for good, while clicks and closes are posted and return at once. List
 * views and tooltips take pointers that must be valid in their own process, so those functions
 * place the structures in a `RemoteBuffer` there and copy the answers back.
 */
#include "e2e/driver.h"

#include <commctrl.h>

#include <cstdint>
#include <cstdio>
#include <thread>

#include "base/win/error.h"
#include "base/win/wide.h"
#include "platform/windows/command_line.h"

namespace e2e {

namespace {

// Replies that take longer than this count as a hung window.
constexpr UINT sendTimeoutMs = 5000;

// A timeout or failure returns 0, which callers cannot tell from a real reply of 0. They therefore
// read it as no text, not checked or no items.
LRESULT sendWithTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  if (SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, sendTimeoutMs,
                          &result) == 0) {
    return 0;
  }
  return static_cast<LRESULT>(result);
}

// Shared by two callbacks: the id search fills `found` and the class search fills `all`. The views
// are borrowed, which works because the enumeration ends before the caller's strings go.
struct FindState {
  std::string_view id;
  std::wstring_view className;
  HWND found = nullptr;
  std::vector<HWND> all;
};

BOOL CALLBACK findChildById(HWND window, LPARAM param) {
  auto* state = reinterpret_cast<FindState*>(param);
  if (automationId(window) == state->id) {
    // Returning FALSE stops the enumeration, so the first match wins.
    state->found = window;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK findChildByClass(HWND window, LPARAM param) {
  auto* state = reinterpret_cast<FindState*>(param);
  if (classOf(window) == state->className) state->all.push_back(window);
  return TRUE;
}

// Filter and result in one, passed through the LPARAM of `EnumWindows`. An empty title or class
// name matches any window.
struct TopLevelQuery {
  DWORD processId;
  std::wstring_view title;
  std::wstring_view className;
  std::vector<HWND> found;
};

BOOL CALLBACK collectTopLevel(HWND window, LPARAM param) {
  auto* query = reinterpret_cast<TopLevelQuery*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  // Returning TRUE on a mismatch skips just this window; FALSE would end the whole enumeration.
  if (owner != query->processId) return TRUE;
  if (!query->className.empty() && classOf(window) != query->className) return TRUE;
  if (!query->title.empty()) {
    wchar_t title[512] = {};
    GetWindowTextW(window, title, 512);
    // The title must match in full, and the buffer holds at most 511 units of it.
    if (query->title != title) return TRUE;
  }
  query->found.push_back(window);
  return TRUE;
}

// Memory inside another process, freed when it goes.
class RemoteBuffer {
 public:
  // The process handle is borrowed and needs the VM_OPERATION, VM_READ and VM_WRITE rights. It
  // must outlive this object, which is why callers put the buffer in an inner block and close the
  // handle after it. A failed allocation leaves a null address, which callers test.
  RemoteBuffer(HANDLE process, std::size_t size) : process_(process) {
    address_ = VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  }
  ~RemoteBuffer() {
    if (address_ != nullptr) VirtualFreeEx(process_, address_, 0, MEM_RELEASE);
  }
  RemoteBuffer(const RemoteBuffer&) = delete;
  RemoteBuffer& operator=(const RemoteBuffer&) = delete;

  void* address() const noexcept { return address_; }
  // The result is an address in the other process: it may be put into a message or structure, but
  // not dereferenced here.
  std::uintptr_t at(std::size_t offset) const noexcept {
    return reinterpret_cast<std::uintptr_t>(address_) + offset;
  }
  bool write(std::size_t offset, const void* data, std::size_t size) const {
    SIZE_T done = 0;
    // A partial copy counts as a failure.
    return WriteProcessMemory(process_, reinterpret_cast<void*>(at(offset)), data, size, &done) &&
           done == size;
  }
  bool read(std::size_t offset, void* data, std::size_t size) const {
    SIZE_T done = 0;
    return ReadProcessMemory(process_, reinterpret_cast<void*>(at(offset)), data, size, &done) &&
           done == size;
  }

 private:
  HANDLE process_;
  void* address_ = nullptr;
};

// The list-view control of a table: the table itself or its first list-view child.
HWND listViewOf(HWND table) {
  if (classOf(table) == WC_LISTVIEWW) return table;
  auto lists = childrenOfClass(table, WC_LISTVIEWW);
  return lists.empty() ? nullptr : lists.front();
}

// Appends the lowest byte first: the value 54 in 4 bytes becomes 54, 0, 0, 0.
void putLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

bool waitUntil(const std::function<bool()>& done, Milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    // The condition gets one last try at the deadline, in case it came true since the check above.
    // `done` may thus run many times, and twice even with a bound of zero.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(20ms);
  }
}

// ---- processes -------------------------------------------------------------------------------

Process::Process(Process&& other) noexcept : process_(other.process_), id_(other.id_) {
  // The source must forget the handle, or both destructors would close it.
  other.process_ = nullptr;
  other.id_ = 0;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (process_ != nullptr) CloseHandle(process_);
    process_ = other.process_;
    id_ = other.id_;
    other.process_ = nullptr;
    other.id_ = 0;
  }
  return *this;
}

Process::~Process() {
  if (process_ != nullptr) CloseHandle(process_);
}

std::optional<Process> Process::start(const std::wstring& exe,
                                      const std::vector<std::wstring>& args, std::string* error) {
  std::wstring line;
  platform::appendArgument(line, exe);
  for (const std::wstring& arg : args) platform::appendArgument(line, arg);
  // The program's own folder becomes its working directory: C:\app\x.exe starts in C:\app.
  std::wstring folder = exe.substr(0, exe.find_last_of(L"\\/"));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // `CreateProcessW` may write to the command line, hence the mutable `data()`. No handles are
  // inherited.
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                      &startup, &info)) {
    if (error != nullptr) *error = base::win::lastError("CreateProcessW").text();
    return std::nullopt;
  }
  // Only the process handle is kept; the thread handle would otherwise leak.
  CloseHandle(info.hThread);
  Process p;
  p.process_ = info.hProcess;
  p.id_ = info.dwProcessId;
  return p;
}

bool Process::running() const {
  // A wait of zero only polls: WAIT_TIMEOUT means the process has not ended.
  return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

// An empty result means either that no process is held or that it has not ended within the bound.
std::optional<DWORD> Process::waitExit(Milliseconds bound) const {
  if (process_ == nullptr) return std::nullopt;
  if (WaitForSingleObject(process_, static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

void Process::kill() const {
  if (!running()) return;
  TerminateProcess(process_, 1);
  // Termination is asynchronous, so this waits up to ten seconds for the process to be gone.
  WaitForSingleObject(process_, 10000);
}

// ---- finding windows -------------------------------------------------------------------------

std::vector<HWND> topLevelWindows(DWORD processId, std::wstring_view title,
                                  std::wstring_view className) {
  TopLevelQuery query{processId, title, className, {}};
  // `EnumWindows` calls back before it returns, so a pointer to the local query is enough.
  EnumWindows(collectTopLevel, reinterpret_cast<LPARAM>(&query));
  return query.found;
}

std::string automationId(HWND window) {
  // The property holds a global atom, a 16-bit number valid in every process of the session, where
  // a string pointer would mean nothing here. A window without the property gives atom 0 and so an
  // empty id.
  auto atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(GetPropW(window, L"FerroWind.Id")));
  if (atom == 0) return {};
  // Atom names have at most 255 characters, so 256 units hold the longest with its terminator.
  wchar_t name[256] = {};
  const UINT n = GlobalGetAtomNameW(atom, name, 256);
  return base::win::narrow(std::wstring_view(name, n));
}

HWND findById(HWND root, std::string_view id) {
  // `EnumChildWindows` with a null parent would walk the top-level windows of the whole desktop.
  // Otherwise it visits nested descendants too, so the control may sit at any depth.
  if (root == nullptr) return nullptr;
  FindState state{id, {}, nullptr, {}};
  EnumChildWindows(root, findChildById, reinterpret_cast<LPARAM>(&state));
  return state.found;
}

std::vector<HWND> childrenOfClass(HWND root, std::wstring_view className) {
  FindState state{{}, className, nullptr, {}};
  if (root != nullptr) EnumChildWindows(root, findChildByClass, reinterpret_cast<LPARAM>(&state));
  return state.all;
}

std::wstring classOf(HWND window) {
  wchar_t name[128] = {};
  const int n = GetClassNameW(window, name, 128);
  return std::wstring(name, static_cast<std::size_t>(n > 0 ? n : 0));
}

// ---- reading ---------------------------------------------------------------------------------

std::string text(HWND window) {
  if (window == nullptr) return {};
  const auto length = static_cast<std::size_t>(sendWithTimeout(window, WM_GETTEXTLENGTH, 0, 0));
  // One unit more than the reported length, for the terminator that WM_GETTEXT writes.
  std::wstring buffer(length + 1, L'\0');
  const auto n = static_cast<std::size_t>(
      sendWithTimeout(window, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data())));
  // The reply counts units without the terminator, so a valid one is smaller than the buffer. A
  // timed-out request gives 0 and an empty text.
  buffer.resize(n < buffer.size() ? n : 0);
  return base::win::narrow(buffer);
}

bool visible(HWND window) {
  return window != nullptr && IsWindowVisible(window) != FALSE;
}

bool enabled(HWND window) {
  return window != nullptr && IsWindowEnabled(window) != FALSE;
}

bool checked(HWND window) {
  // The indeterminate state of a three-state box counts as not checked.
  return sendWithTimeout(window, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

HWND focused(HWND window) {
  // `GetFocus` sees only the calling thread's queue, so the focus is asked of the thread that owns
  // `window`.
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

// Asks for column 0, 1, 2 and so on until the control refuses an index, so no count is needed. A
// table without a list view, or a process that cannot be opened, gives an empty list.
std::vector<std::string> tableColumns(HWND table) {
  std::vector<std::string> titles;
  HWND list = listViewOf(table);
  if (list == nullptr) return titles;
  DWORD processId = 0;
  GetWindowThreadProcessId(list, &processId);
  HANDLE process =
      OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, processId);
  if (process == nullptr) return titles;
  constexpr std::size_t textUnits = 256;
  {
    // One block holds the structure at offset 0 and the text behind it. The structure is copied as
    // laid out here, so driver and target must have the same pointer size.
    RemoteBuffer remote(process, sizeof(LVCOLUMNW) + textUnits * sizeof(wchar_t));
    for (int i = 0; remote.address() != nullptr; ++i) {
      LVCOLUMNW column{};
      column.mask = LVCF_TEXT;
      column.cchTextMax = static_cast<int>(textUnits);
      // The control writes the title through this pointer, so it must be an address in its own
      // process.
      column.pszText = reinterpret_cast<LPWSTR>(remote.at(sizeof(LVCOLUMNW)));
      std::vector<wchar_t> empty(textUnits, L'\0');
      // The text area is cleared for each column, so no remains of a longer title are read.
      remote.write(sizeof(LVCOLUMNW), empty.data(), empty.size() * sizeof(wchar_t));
      remote.write(0, &column, sizeof column);
      if (sendWithTimeout(list, LVM_GETCOLUMNW, static_cast<WPARAM>(i),
                          static_cast<LPARAM>(remote.at(0))) == 0)
        break;
      remote.read(sizeof(LVCOLUMNW), empty.data(), empty.size() * sizeof(wchar_t));
      // Ends the text even if the control filled the area to its last unit.
      empty.back() = L'\0';
      titles.push_back(base::win::narrow(empty.data()));
    }
  }
  CloseHandle(process);
  return titles;
}

std::vector<std::vector<std::string>> tableCells(HWND table) {
  std::vector<std::vector<std::string>> rows;
  HWND list = listViewOf(table);
  if (list == nullptr) return rows;
  HWND header = reinterpret_cast<HWND>(sendWithTimeout(list, LVM_GETHEADER, 0, 0));
  // Header counts carry no pointers, so these messages need no remote memory.
  const auto columns = static_cast<int>(sendWithTimeout(header, HDM_GETITEMCOUNT, 0, 0));
  const auto count = static_cast<int>(sendWithTimeout(list, LVM_GETITEMCOUNT, 0, 0));
  DWORD processId = 0;
  GetWindowThreadProcessId(list, &processId);
  HANDLE process =
      OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, processId);
  if (process == nullptr) return rows;
  constexpr std::size_t textUnits = 1024;
  {
    RemoteBuffer remote(process, sizeof(LVITEMW) + textUnits * sizeof(wchar_t));
    if (remote.address() != nullptr) {
      for (int row = 0; row < count; ++row) {
        std::vector<std::string> cells;
        for (int column = 0; column < columns; ++column) {
          LVITEMW item{};
          item.iSubItem = column;
          item.cchTextMax = static_cast<int>(textUnits);
          item.pszText = reinterpret_cast<LPWSTR>(remote.at(sizeof(LVITEMW)));
          remote.write(0, &item, sizeof item);
          const auto n = static_cast<std::size_t>(sendWithTimeout(
              list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), static_cast<LPARAM>(remote.at(0))));
          // The reply is the text length in units, at most 1023 beside the terminator. A larger
          // value is not trusted and gives an empty cell.
          std::wstring cell(n < textUnits ? n : 0, L'\0');
          if (!cell.empty())
            remote.read(sizeof(LVITEMW), cell.data(), cell.size() * sizeof(wchar_t));
          // Empty cells are kept, so that a cell's index in the row stays its column index.
          cells.push_back(base::win::narrow(cell));
        }
        rows.push_back(std::move(cells));
      }
    }
  }
  CloseHandle(process);
  return rows;
}

namespace {

// Keeps the tooltip windows of one process; of the query it reads only `processId`.
BOOL CALLBACK collectToolTips(HWND window, LPARAM param) {
  auto* query = reinterpret_cast<TopLevelQuery*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == query->processId && classOf(window) == TOOLTIPS_CLASSW)
    query->found.push_back(window);
  return TRUE;
}

}  // namespace

std::vector<std::string> trayToolTips() {
  std::vector<std::string> texts;
  // The taskbar window leads to the process whose tooltips are searched. They are separate
  // top-level windows, so a search among the taskbar's children would not do.
  HWND tray = FindWindowW(L"Shell_TrayWnd", nullptr);
  if (tray == nullptr) return texts;
  TopLevelQuery query{};
  GetWindowThreadProcessId(tray, &query.processId);
  EnumWindows(collectToolTips, reinterpret_cast<LPARAM>(&query));
  if (query.found.empty()) return texts;
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE,
                               query.processId);
  if (process == nullptr) return texts;
  // A tip holds at most 128 units (szTip of NOTIFYICONDATAW).
  constexpr std::size_t textUnits = 1024;
  {
    RemoteBuffer remote(process, sizeof(TTTOOLINFOW) + textUnits * sizeof(wchar_t));
    if (remote.address() != nullptr) {
      for (HWND tip : query.found) {
        const auto count = static_cast<int>(sendWithTimeout(tip, TTM_GETTOOLCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
          TTTOOLINFOW info{};
          info.cbSize = sizeof info;
          // TTTOOLINFOW has no field for the buffer length, so the room behind it must be larger
          // than any tip expected.
          info.lpszText = reinterpret_cast<LPWSTR>(remote.at(sizeof(TTTOOLINFOW)));
          std::vector<wchar_t> text(textUnits, L'\0');
          // Structure and text area are reset for each tool, so a tip cannot show text left from
          // the one before.
          if (!remote.write(0, &info, sizeof info) ||
              !remote.write(sizeof(TTTOOLINFOW), text.data(), text.size() * sizeof(wchar_t)))
            continue;
          if (sendWithTimeout(tip, TTM_ENUMTOOLSW, static_cast<WPARAM>(i),
                              static_cast<LPARAM>(remote.at(0))) == 0)
            continue;
          // Wine keeps the tooltip of a deleted icon, its tool rectangle emptied: only the
          // tools of icons on show count.
          TTTOOLINFOW got{};
          if (!remote.read(0, &got, sizeof got) || IsRectEmpty(&got.rect)) continue;
          if (!remote.read(sizeof(TTTOOLINFOW), text.data(), text.size() * sizeof(wchar_t)))
            continue;
          text.back() = L'\0';
          texts.push_back(base::win::narrow(std::wstring(text.data())));
        }
      }
    }
  }
  CloseHandle(process);
  return texts;
}

// Replaces the selection in two steps: clear every row, then select and focus `row`. A negative
// row only clears. True means that the requests were sent, not that the row exists.
bool selectRow(HWND table, int row) {
  HWND list = classOf(table) == WC_LISTVIEWW ? table : nullptr;
  if (list == nullptr) {
    auto lists = childrenOfClass(table, WC_LISTVIEWW);
    if (lists.empty()) return false;
    list = lists.front();
  }
  DWORD processId = 0;
  GetWindowThreadProcessId(list, &processId);
  HANDLE process =
      OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, processId);
  if (process == nullptr) return false;
  bool done = false;
  {
    RemoteBuffer remote(process, sizeof(LVITEMW));
    if (remote.address() != nullptr) {
      LVITEMW item{};
      // `stateMask` names the bits to change and `state` is still zero, so this request switches
      // both off; index -1 addresses all items.
      item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
      remote.write(0, &item, sizeof item);
      sendWithTimeout(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1),
                      static_cast<LPARAM>(remote.at(0)));
      if (row >= 0) {
        item.state = LVIS_SELECTED | LVIS_FOCUSED;
        remote.write(0, &item, sizeof item);
        sendWithTimeout(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row),
                        static_cast<LPARAM>(remote.at(0)));
      }
      done = true;
    }
  }
  CloseHandle(process);
  return done;
}

void selectItem(HWND combo, int index) {
  sendWithTimeout(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  // CB_SETCURSEL does not notify the parent, so the notification a user's choice would cause is
  // posted by hand, with the control id in the low word and the code in the high word.
  PostMessageW(GetParent(combo), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(combo));
}

SIZE clientSize(HWND window) {
  RECT r{};
  GetClientRect(window, &r);
  return {r.right - r.left, r.bottom - r.top};
}

// ---- acting ----------------------------------------------------------------------------------

void setText(HWND control, std::string_view value) {
  // The system copies WM_SETTEXT strings between processes, so a local buffer will do. The text
  // replaces what the control held.
  const std::wstring wide = base::win::widen(value);
  sendWithTimeout(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
}

void type(HWND control, std::string_view value) {
  // One message goes out per UTF-16 unit, so a character outside the basic plane takes two. The 1
  // is the repeat count.
  for (wchar_t unit : base::win::widen(value)) PostMessageW(control, WM_CHAR, unit, 1);
  // The characters are posted: wait until the control has taken them.
  sendWithTimeout(control, WM_NULL, 0, 0);
}

void click(HWND button) {
  // Posted, not sent: a handler that opens a modal dialog would hold a sent message until its
  // timeout. The caller has to poll for the effect, for instance with `waitUntil`.
  PostMessageW(button, BM_CLICK, 0, 0);
}

bool pressKey(HWND top, HWND control, WORD virtualKey, bool shift) {
  const DWORD self = GetCurrentThreadId();
  const DWORD target = GetWindowThreadProcessId(top, nullptr);
  // `SetFocus` works only on windows of the caller's own input queue, so the two threads share one
  // for the time being.
  const bool attached = AttachThreadInput(self, target, TRUE) != FALSE;
  SetForegroundWindow(top);
  if (control != nullptr) SetFocus(control);
  std::vector<INPUT> inputs;
  auto key = [&](WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    inputs.push_back(in);
  };
  // Shift encloses the key: shift down, key down, key up, shift up. That makes four events, or two
  // without shift.
  if (shift) key(VK_SHIFT, false);
  key(virtualKey, false);
  key(virtualKey, true);
  if (shift) key(VK_SHIFT, true);
  // `SendInput` has no target window; the keys go to whatever holds the foreground and focus,
  // hence the steps before. The result tells only whether the system accepted all events.
  const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (attached) AttachThreadInput(self, target, FALSE);
  // Let the target's thread take the keys before the caller looks.
  sendWithTimeout(top, WM_NULL, 0, 0);
  return sent == inputs.size();
}

void close(HWND window) {
  // Posted like a click, so the application may ask the user or refuse, and this does not wait for
  // the outcome.
  PostMessageW(window, WM_CLOSE, 0, 0);
}

// ---- screenshots -----------------------------------------------------------------------------

bool screenshot(HWND window, const std::wstring& path) {
  RECT r{};
  if (!GetWindowRect(window, &r)) return false;
  const int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as BMP files store rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  // `bits` points into memory owned by the bitmap, so the file must be written before
  // `DeleteObject`.
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (bitmap != nullptr && bits != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    ok = BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY) != FALSE;
    // The old bitmap goes back first, because one still selected into a device context cannot be
    // deleted.
    SelectObject(memory, old);
    // GDI may batch drawing calls; the flush makes sure the copy is done before `bits` is read
    // directly.
    GdiFlush();
  }
  if (ok) {
    // BMP rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes 16, a
    // width of 4 takes exactly 12.
    const std::uint32_t stride = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
    const std::uint32_t pixels = stride * static_cast<std::uint32_t>(height);
    std::vector<std::uint8_t> file;
    file.push_back('B');
    file.push_back('M');
    // The pixels follow a 14-byte file header and the 40-byte info header, thus 54. With width 5
    // and height 2 there are 32 pixel bytes and the file size is 86.
    putLittleEndian(file, 54 + pixels, 4);
    putLittleEndian(file, 0, 4);
    putLittleEndian(file, 54, 4);
    const auto* header = reinterpret_cast<const std::uint8_t*>(&info.bmiHeader);
    file.insert(file.end(), header, header + sizeof(BITMAPINFOHEADER));
    const auto* data = static_cast<const std::uint8_t*>(bits);
    file.insert(file.end(), data, data + pixels);
    FILE* out = _wfopen(path.c_str(), L"wb");
    ok = out != nullptr && std::fwrite(file.data(), 1, file.size(), out) == file.size();
    // Buffered data may reach the disk only on closing, so a failed `fclose` counts as well. It
    // stands first so that the file is closed even after a failed write.
    if (out != nullptr) ok = std::fclose(out) == 0 && ok;
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return ok;
}

}  // namespace e2e
