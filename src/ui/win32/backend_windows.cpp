#include "ui/win32/backend.h"

#include <algorithm>

#include "base/win/error.h"
#include "base/win/wide.h"
#include "ui/win32/controls.h"
#include "ui/win32/dpi.h"
#include "ui/win32/gdi.h"
#include "ui/win32/native.h"
#include "ui/win32/notify_icon.h"
#include "ui/win32/table.h"
#include "ui/win32/theme.h"
#include "ui/win32/top_level.h"

namespace ui::win32 {

namespace {

void registerClasses(HINSTANCE instance) {
  static bool done = false;
  if (done) return;
  INITCOMMONCONTROLSEX icc{sizeof(icc),
                           ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES | ICC_WIN95_CLASSES};
  InitCommonControlsEx(&icc);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = &ContainerPeer::containerProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = containerClass;
  done = RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

UINT messageBoxFlags(const ui::MessageBoxRequest& r) {
  UINT flags = r.buttons == ui::MessageButtons::okCancel ? MB_OKCANCEL : MB_OK;
  switch (r.icon) {
    case ui::MessageIcon::information:
      flags |= MB_ICONINFORMATION;
      break;
    case ui::MessageIcon::warning:
      flags |= MB_ICONWARNING;
      break;
    case ui::MessageIcon::error:
      flags |= MB_ICONERROR;
      break;
    case ui::MessageIcon::question:
      flags |= MB_ICONQUESTION;
      break;
    case ui::MessageIcon::none:
      break;
  }
  return flags;
}

bool usable(const ui::PushButton* button) {
  return button != nullptr && button->effectivelyEnabled() && button->effectivelyVisible();
}

}  // namespace

Win32Backend::Win32Backend(HINSTANCE instance)
    : instance_(instance != nullptr ? instance : GetModuleHandleW(nullptr)),
      fonts_(std::make_unique<FontCache>()),
      taskbarCreated_(RegisterWindowMessageW(L"TaskbarCreated")) {
  registerClasses(instance_);
}

Win32Backend::~Win32Backend() = default;

base::Result<std::unique_ptr<ui::Peer>> Win32Backend::createPeer(ui::Widget& widget) {
  const auto up = [](auto result) -> base::Result<std::unique_ptr<ui::Peer>> {
    if (!result) return base::fail(result.error());
    return std::unique_ptr<ui::Peer>(std::move(*result));
  };
  if (widget.kind() != ui::Kind::mainWindow && widget.kind() != ui::Kind::dialog &&
      (widget.parent() == nullptr || handleOf(*widget.parent()) == nullptr)) {
    return base::fail(base::newError("parent window not created"));
  }
  switch (widget.kind()) {
    case ui::Kind::mainWindow:
      return up(MainWindowPeer::make(*this, static_cast<ui::MainWindow&>(widget)));
    case ui::Kind::dialog:
      return up(DialogPeer::make(*this, static_cast<ui::Dialog&>(widget)));
    case ui::Kind::composite:
      return up(ContainerPeer::make(*this, widget));
    case ui::Kind::label:
      return up(LabelPeer::make(*this, static_cast<ui::Label&>(widget)));
    case ui::Kind::lineEdit:
      return up(LineEditPeer::make(*this, static_cast<ui::LineEdit&>(widget)));
    case ui::Kind::pushButton:
      return up(PushButtonPeer::make(*this, static_cast<ui::PushButton&>(widget)));
    case ui::Kind::checkBox:
      return up(CheckBoxPeer::make(*this, static_cast<ui::CheckBox&>(widget)));
    case ui::Kind::comboBox:
      return up(ComboBoxPeer::make(*this, static_cast<ui::ComboBox&>(widget)));
    case ui::Kind::tableView:
      return up(TablePeer::make(*this, static_cast<ui::TableView&>(widget)));
    case ui::Kind::spacer:
      break;
  }
  return base::fail(base::newError("no native control for this widget"));
}

base::Result<std::unique_ptr<ui::Peer>> Win32Backend::createNotifyIcon(ui::NotifyIcon& icon) {
  HWND window = handleOf(icon.window());
  if (window == nullptr) return base::fail(base::newError("window not created"));
  const UINT id = nextIconId_++;
  return std::unique_ptr<ui::Peer>(std::make_unique<NotifyIconPeer>(*this, icon, window, id));
}

bool Win32Backend::iconAvailable(int resource) {
  return resource != 0 &&
         static_cast<bool>(loadResourceIcon(resource, GetSystemMetrics(SM_CXSMICON)));
}

ui::Size Win32Backend::textExtent(const ui::Font& font, std::string_view text) {
  // Measured at the screen's DPI and given back in 96-DPI pixels, rounded up, so text that
  // fits at 96 DPI also fits where fonts scale unevenly.
  const UINT dpi = dpiOf(nullptr);
  auto key = std::make_tuple(font.family, font.pointSize, font.bold, dpi, std::string(text));
  if (auto it = extents_.find(key); it != extents_.end()) return it->second;
  auto f = fonts_->get(font, dpi);
  const base::win::WindowDC dc = base::win::windowDC(nullptr);
  if (!dc || !f) return {};
  Selection select(dc.get(), f->get());
  const std::wstring w = base::win::widen(text);
  SIZE extent{};
  TEXTMETRICW tm{};
  GetTextMetricsW(dc.get(), &tm);
  if (!w.empty()) GetTextExtentPoint32W(dc.get(), w.c_str(), static_cast<int>(w.size()), &extent);
  const auto up = [dpi](int px) {
    return static_cast<int>((static_cast<long long>(px) * baseDpi + dpi - 1) / dpi);
  };
  const ui::Size size{up(extent.cx), up(std::max<int>(extent.cy, tm.tmHeight))};
  // Texts that change all the time (the dashboard's figures) must not grow it without end.
  if (extents_.size() >= 4096) extents_.clear();
  extents_.emplace(std::move(key), size);
  return size;
}

void Win32Backend::applyTheme(ui::MainWindow& window, const ui::Palette& palette) {
  palette_ = palette;
  applyUITheme(window);
  if (auto* peer = dynamic_cast<MainWindowPeer*>(window.peer())) peer->setThemed();
  if (HWND h = handleOf(window)) {
    RedrawWindow(h, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_FRAME | RDW_ALLCHILDREN);
  }
}

void Win32Backend::whenIdle(ui::MainWindow& window, std::function<void()> fn) {
  if (auto* peer = dynamic_cast<MainWindowPeer*>(window.peer())) peer->whenIdle(std::move(fn));
}

void Win32Backend::contentsCreated(ui::Composite& composite) {
  // Themed as the window's other controls were by applyTheme.
  ui::MainWindow* window = composite.mainWindow();
  auto* peer = window != nullptr ? dynamic_cast<MainWindowPeer*>(window->peer()) : nullptr;
  if (peer != nullptr && peer->themed()) applyUIContainerTheme(composite);
}

void Win32Backend::layoutStarting(ui::TopLevel&) {
  if (layoutDepth_++ == 0) movedInLayout_ = false;
}

void Win32Backend::layoutDone(ui::TopLevel& window) {
  if (--layoutDepth_ > 0 || !movedInLayout_) return;
  movedInLayout_ = false;
  // Moving each control with its own repaint costs far more than one repaint of the window
  // (Wine repaints every uncovered parent and sibling at once).
  if (HWND h = handleOf(window); h != nullptr && IsWindowVisible(h)) {
    RedrawWindow(h, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_FRAME | RDW_ALLCHILDREN);
  }
}

void Win32Backend::dispatch(MSG& msg) {
  if (msg.message == WM_KEYDOWN) {
    // Key-downs are reported here: for Enter, dialog navigation would take the key before the
    // edit's window procedure sees it.
    if (auto* edit = dynamic_cast<LineEditPeer*>(peerOf(msg.hwnd))) {
      static_cast<ui::LineEdit&>(edit->widget()).userKeyDown(static_cast<int>(msg.wParam));
      if (!IsWindow(msg.hwnd)) return;
    }
  }
  HWND top = msg.hwnd != nullptr ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
  if (top != nullptr && peerOf(top) != nullptr && IsDialogMessageW(top, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

void Win32Backend::pumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    dispatch(msg);
  }
}

base::Error Win32Backend::run(ui::MainWindow& window) {
  auto* peer = dynamic_cast<MainWindowPeer*>(window.peer());
  if (peer == nullptr || peer->hwnd() == nullptr) return base::newError("window not created");
  std::shared_ptr<bool> alive = peer->alive();
  // Posts made before the loop started.
  window.dispatcher().runPending();
  MSG msg;
  while (*alive) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) return base::win::lastError("GetMessage");
    if (got == 0) {
      // Someone else asked the thread to quit: end the loop and leave the request for others.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    dispatch(msg);
  }
  return {};
}

void Win32Backend::runModal(ui::Dialog& dialog) {
  HWND h = handleOf(dialog);
  if (h == nullptr) {
    dialog.cancel();
    return;
  }
  HWND owner = dialog.owner() != nullptr ? handleOf(*dialog.owner()) : nullptr;
  const bool ownerWasEnabled = owner != nullptr && IsWindowEnabled(owner);
  if (owner != nullptr) EnableWindow(owner, FALSE);
  ShowWindow(h, SW_SHOW);
  SetForegroundWindow(h);
  // As a dialog box starts: the focus in its first control that takes it.
  if (HWND first = GetNextDlgTabItem(h, nullptr, FALSE)) SetFocus(first);
  MSG msg;
  while (!dialog.finished() && IsWindow(h)) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) break;
    if (got == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      dialog.cancel();
      break;
    }
    if (msg.message == WM_KEYDOWN && (msg.wParam == VK_RETURN || msg.wParam == VK_ESCAPE) &&
        (msg.hwnd == h || IsChild(h, msg.hwnd))) {
      if (auto* edit = dynamic_cast<LineEditPeer*>(peerOf(msg.hwnd))) {
        static_cast<ui::LineEdit&>(edit->widget()).userKeyDown(static_cast<int>(msg.wParam));
        if (dialog.finished()) break;
      }
      if (msg.wParam == VK_RETURN) {
        if (usable(dialog.defaultButton())) dialog.defaultButton()->userClick();
      } else if (usable(dialog.cancelButton())) {
        dialog.cancelButton()->userClick();
      } else {
        dialog.cancel();
      }
      continue;
    }
    dispatch(msg);
  }
  if (owner != nullptr && ownerWasEnabled) EnableWindow(owner, TRUE);
  if (IsWindow(h)) ShowWindow(h, SW_HIDE);
  if (owner != nullptr) SetActiveWindow(owner);
}

ui::MessageAnswer Win32Backend::messageBox(const ui::MessageBoxRequest& request) {
  HWND owner = request.owner != nullptr ? handleOf(*request.owner) : nullptr;
  UINT flags = messageBoxFlags(request);
  if (owner == nullptr) flags |= MB_TASKMODAL | MB_SETFOREGROUND;
  const int answer = MessageBoxW(owner, base::win::widen(request.text).c_str(),
                                 base::win::widen(request.title).c_str(), flags);
  return answer == IDOK ? ui::MessageAnswer::ok : ui::MessageAnswer::cancel;
}

WindowPeer* Win32Backend::peerOf(HWND window) const {
  auto it = windows_.find(window);
  return it == windows_.end() ? nullptr : it->second;
}

void Win32Backend::registerWindow(HWND window, WindowPeer* peer) {
  windows_[window] = peer;
}

void Win32Backend::unregisterWindow(HWND window) {
  windows_.erase(window);
}

NotifyIconPeer* Win32Backend::notifyIconPeer(UINT id) const {
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second;
}

void Win32Backend::registerNotifyIcon(UINT id, NotifyIconPeer* peer) {
  icons_[id] = peer;
}

void Win32Backend::unregisterNotifyIcon(UINT id) {
  icons_.erase(id);
}

HWND Win32Backend::toolTipWindow(HWND topLevel) {
  if (topLevel == nullptr) return nullptr;
  if (auto it = toolTips_.find(topLevel); it != toolTips_.end()) {
    if (IsWindow(it->second)) return it->second;
    toolTips_.erase(it);
  }
  // Owned by the top-level window, so it goes with it.
  HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                             WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, topLevel, nullptr, instance_, nullptr);
  if (tip != nullptr) toolTips_[topLevel] = tip;
  return tip;
}

void Win32Backend::forgetToolTipWindow(HWND topLevel) {
  toolTips_.erase(topLevel);
}

void Win32Backend::notifyIconsRecreate() {
  for (auto& [id, peer] : icons_) peer->recreate();
}

}  // namespace ui::win32
