#include "ui/win32/peers.h"

#include <windowsx.h>

#include <algorithm>
#include <cwchar>
#include <vector>

#include "ui/toolkit/layout.h"
#include "ui/win32/dpi.h"
#include "ui/win32/native.h"
#include "ui/win32/system_error.h"
#include "ui/win32/theme.h"
#include "ui/win32/wide.h"

namespace ui::win32 {

namespace {

// Height of a drop-down list's list part, 96 DPI.
constexpr int comboListHeight = 240;
// Edits show bullets for passwords, as comctl32 v6 does by default.
constexpr wchar_t passwordChar = L'\x25CF';

int nextControlId() {
  static int id = 1000;
  return ++id;
}

void wipe(std::wstring& text) {
  SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
  text.clear();
}

COLORREF systemText() {
  return GetSysColor(COLOR_WINDOWTEXT);
}

// Logical (96 DPI) from device pixels.
int logical(int pixels, UINT dpi) {
  return MulDiv(pixels, baseDpi, static_cast<int>(dpi));
}

template <class F>
void forEachDescendant(ui::Widget& widget, F&& f) {
  auto* composite = dynamic_cast<ui::Composite*>(&widget);
  if (composite == nullptr) return;
  for (const auto& child : composite->children()) {
    f(*child);
    forEachDescendant(*child, f);
  }
}

WindowPeer* winPeer(const ui::Widget& widget) {
  return dynamic_cast<WindowPeer*>(widget.peer());
}

// The outer size for a 96-DPI size at `dpi`.
SIZE outerSize(ui::Size size, UINT dpi) {
  return SIZE{scaled(size.width, dpi), scaled(size.height, dpi)};
}

// Posted to a table frame after the user dragged a column edge: the last column is fitted once
// the list view has finished with the drag.
constexpr UINT fitColumnsMessage = WM_APP + 16;

int columnCount(HWND list) {
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  return header != nullptr ? static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
}

int columnWidth(HWND list, int column) {
  return static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0));
}

void setColumnWidth(HWND list, int column, int width) {
  SendMessageW(list, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(column), MAKELPARAM(width, 0));
}

// Gives every column but the last its width at `dpi`, unless it already is that width there (a
// width the user dragged reads back as its own logical width).
void scaleColumns(HWND list, const std::vector<ui::TableColumn>& columns, UINT dpi) {
  const int n = std::min(columnCount(list), static_cast<int>(columns.size()));
  for (int i = 0; i + 1 < n; ++i) {
    const int given = columns[static_cast<std::size_t>(i)].width;
    const int now = columnWidth(list, i);
    if (now != scaled(given, dpi) && logical(now, dpi) != given) {
      setColumnWidth(list, i, scaled(given, dpi));
    }
  }
}

// The last column takes what the others leave of the list view's client width, never less than
// its own width `lastWidth`: rows, stripes and the header then reach the right edge. The client
// width excludes a vertical scroll bar; a scroll bar that comes or goes with the new width
// changes it again, so this repeats until it holds.
void fitLastColumn(HWND list, int lastWidth) {
  const int n = columnCount(list);
  if (n <= 0) return;
  for (int pass = 0; pass < 4; ++pass) {
    RECT client{};
    if (!GetClientRect(list, &client)) return;
    int others = 0;
    for (int i = 0; i + 1 < n; ++i) others += columnWidth(list, i);
    const int want = std::max(lastWidth, static_cast<int>(client.right) - others);
    if (columnWidth(list, n - 1) == want) return;
    setColumnWidth(list, n - 1, want);
  }
}

// `pushing` is the peer's counter of its own changes: these widths are not the user's.
void fitColumns(HWND list, const ui::TableView& table, UINT dpi, int& pushing) {
  if (list == nullptr || table.columns().empty()) return;
  ++pushing;
  fitLastColumn(list, scaled(table.columns().back().width, dpi));
  --pushing;
}

}  // namespace

// ---- fonts ----------------------------------------------------------------------------------

std::shared_ptr<Font> FontCache::get(const ui::Font& font, UINT dpi) {
  auto key = std::make_tuple(font.family, font.pointSize, font.bold, dpi);
  if (auto it = fonts_.find(key); it != fonts_.end()) return it->second;
  const int height = -MulDiv(font.pointSize > 0 ? font.pointSize : 9, static_cast<int>(dpi), 72);
  HFONT h = CreateFontW(height, 0, 0, 0, font.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, widen(font.family).c_str());
  if (h == nullptr) return nullptr;
  auto shared = std::make_shared<Font>(h);
  fonts_[key] = shared;
  return shared;
}

// ---- WindowPeer -----------------------------------------------------------------------------

WindowPeer::WindowPeer(Win32Backend& backend, ui::Widget& widget)
    : backend_(backend), widget_(widget) {}

WindowPeer::~WindowPeer() {
  if (hwnd_ != nullptr) {
    HWND h = hwnd_;
    DestroyWindow(h);
    // Standard controls whose subclass was already removed do not report WM_NCDESTROY here.
    if (hwnd_ != nullptr) {
      backend_.unregisterWindow(h);
      uiForgetWindow(h);
      hwnd_ = nullptr;
    }
  }
}

base::Error WindowPeer::createWindow(DWORD exStyle, const wchar_t* className, DWORD style,
                                     HWND parent, const wchar_t* text, bool showVisible) {
  if (showVisible && widget_.visible()) style |= WS_VISIBLE;
  if (!widget_.enabled()) style |= WS_DISABLED;
  std::wstring title = text != nullptr ? std::wstring(text) : widen(widget_.text());
  HMENU id = (style & WS_CHILD) != 0
                 ? reinterpret_cast<HMENU>(static_cast<INT_PTR>(nextControlId()))
                 : nullptr;
  // Container windows find their peer in the creation data; standard controls get none.
  const bool container = className == containerClass;
  HWND h = CreateWindowExW(exStyle, className, title.c_str(), style, 0, 0, 0, 0, parent, id,
                           backend_.instance(), container ? this : nullptr);
  if (h == nullptr) return lastError("CreateWindowEx");
  if (hwnd_ == nullptr) {  // standard controls: not registered by WM_NCCREATE
    hwnd_ = h;
    backend_.registerWindow(h, this);
  }
  // A name that test drivers read across processes: a global atom (GlobalGetAtomNameW).
  if (!widget_.automationId().empty())
    SetPropW(h, L"FerroWind.Id",
             reinterpret_cast<HANDLE>(
                 static_cast<ULONG_PTR>(GlobalAddAtomW(widen(widget_.automationId()).c_str()))));
  refreshBackgroundBrush();
  applyFont();
  if (parent != nullptr && !widget_.toolTip().empty()) applyToolTip();
  return {};
}

void WindowPeer::subclassControl() {
  SetPropW(hwnd_, L"FerroWind.Peer", this);
  original_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowPeer::controlProc)));
}

LRESULT CALLBACK WindowPeer::controlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* peer = static_cast<WindowPeer*>(GetPropW(window, L"FerroWind.Peer"));
  if (peer == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  WNDPROC original = peer->original_;
  if (message == WM_NCDESTROY) {
    // The window procedure stays: comctl32's subclass procedure may still sit above this one.
    RemovePropW(window, L"FerroWind.Peer");
    const LRESULT r = CallWindowProcW(original, window, message, wParam, lParam);
    peer->nativeDestroyed();
    return r;
  }
  LRESULT result = 0;
  if (peer->controlMessage(message, wParam, lParam, result)) return result;
  return CallWindowProcW(original, window, message, wParam, lParam);
}

bool WindowPeer::controlMessage(UINT, WPARAM, LPARAM, LRESULT&) {
  return false;
}

LRESULT WindowPeer::callOriginal(UINT message, WPARAM wParam, LPARAM lParam) {
  return original_ != nullptr ? CallWindowProcW(original_, hwnd_, message, wParam, lParam)
                              : DefWindowProcW(hwnd_, message, wParam, lParam);
}

void WindowPeer::applyToolTip() {
  if (hwnd_ == nullptr) return;
  std::wstring text = widen(widget_.toolTip());
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = GetParent(hwnd_);
  tool.uId = reinterpret_cast<UINT_PTR>(hwnd_);
  if (text.empty()) {
    if (toolTip_ != nullptr)
      SendMessageW(toolTip_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    toolTip_ = nullptr;
    return;
  }
  tool.lpszText = text.data();
  if (toolTip_ != nullptr) {
    SendMessageW(toolTip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    return;
  }
  HWND tip = backend_.toolTipWindow(GetAncestor(hwnd_, GA_ROOT));
  if (tip != nullptr && SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool))) {
    toolTip_ = tip;
  }
}

void WindowPeer::nativeDestroyed() {
  if (hwnd_ == nullptr) return;
  if (toolTip_ != nullptr && IsWindow(toolTip_)) {
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = GetParent(hwnd_);
    tool.uId = reinterpret_cast<UINT_PTR>(hwnd_);
    SendMessageW(toolTip_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  toolTip_ = nullptr;
  backend_.unregisterWindow(hwnd_);
  uiForgetWindow(hwnd_);
  hwnd_ = nullptr;
}

UINT WindowPeer::dpi() const {
  if (hwnd_ != nullptr) return dpiOf(hwnd_);
  for (ui::Widget* w = widget_.parent(); w != nullptr; w = w->parent()) {
    if (WindowPeer* p = winPeer(*w); p != nullptr && p->hwnd_ != nullptr) return dpiOf(p->hwnd_);
  }
  return dpiOf(nullptr);
}

void WindowPeer::place() {
  if (hwnd_ == nullptr) return;
  const ui::Rect b = widget_.bounds();
  const UINT d = dpi();
  const int x = scaled(b.x, d);
  const int y = scaled(b.y, d);
  const int w = scaled(b.x + b.width, d) - x;
  const int h = scaled(b.y + b.height, d) - y;
  SetWindowPos(hwnd_, nullptr, x, y, std::max(w, 0), std::max(h, 0), SWP_NOZORDER | SWP_NOACTIVATE);
}

void WindowPeer::applyFont() {
  if (hwnd_ == nullptr) return;
  font_ = backend_.fonts().get(widget_.effectiveFont(), dpi());
  SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font()), TRUE);
}

void WindowPeer::refreshBackgroundBrush() {
  if (widget_.background()) {
    background_.reset(CreateSolidBrush(colorRef(*widget_.background())));
  } else {
    background_.reset();
  }
}

HBRUSH WindowPeer::hostBrush() const {
  for (ui::Widget* w = widget_.parent(); w != nullptr; w = w->parent()) {
    if (WindowPeer* p = winPeer(*w); p != nullptr && p->backgroundBrush() != nullptr) {
      return p->backgroundBrush();
    }
  }
  return GetSysColorBrush(COLOR_WINDOW);
}

HBRUSH WindowPeer::controlColours(HDC dc) {
  HBRUSH brush = backgroundBrush() != nullptr ? backgroundBrush() : hostBrush();
  LOGBRUSH lb{};
  GetObjectW(brush, sizeof(lb), &lb);
  const COLORREF text = widget_.textColor() ? colorRef(*widget_.textColor()) : systemText();
  SetTextColor(dc, text);
  SetBkColor(dc, lb.lbColor);
  return brush;
}

void WindowPeer::setFocus() {
  if (hwnd_ != nullptr) SetFocus(hwnd_);
}

void WindowPeer::update(ui::Property property) {
  if (hwnd_ == nullptr) return;
  switch (property) {
    case ui::Property::text: {
      ++pushing_;
      SetWindowTextW(hwnd_, widen(widget_.text()).c_str());
      --pushing_;
      break;
    }
    case ui::Property::enabled:
      EnableWindow(hwnd_, widget_.enabled());
      break;
    case ui::Property::visible:
      ShowWindow(hwnd_, widget_.visible() ? SW_SHOWNA : SW_HIDE);
      break;
    case ui::Property::bounds:
      place();
      break;
    case ui::Property::font:
      applyFont();
      forEachDescendant(widget_, [](ui::Widget& child) {
        if (WindowPeer* p = winPeer(child); p != nullptr && !child.font()) p->applyFont();
      });
      break;
    case ui::Property::textColor:
      InvalidateRect(hwnd_, nullptr, TRUE);
      break;
    case ui::Property::background:
      refreshBackgroundBrush();
      RedrawWindow(hwnd_, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_ALLCHILDREN);
      break;
    case ui::Property::name:
      InvalidateRect(hwnd_, nullptr, FALSE);
      break;
    case ui::Property::toolTip:
      applyToolTip();
      break;
    default:
      break;
  }
}

// ---- containers -----------------------------------------------------------------------------

base::Result<std::unique_ptr<ContainerPeer>> ContainerPeer::make(Win32Backend& backend,
                                                                 ui::Widget& widget) {
  auto peer = std::make_unique<ContainerPeer>(backend, widget);
  HWND parent = widget.parent() != nullptr ? handleOf(*widget.parent()) : nullptr;
  if (base::Error err =
          peer->createWindow(WS_EX_CONTROLPARENT, containerClass,
                             WS_CHILD | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, parent, L"")) {
    return base::fail(err);
  }
  peer->place();
  return peer;
}

LRESULT CALLBACK ContainerPeer::containerProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* peer = static_cast<ContainerPeer*>(create->lpCreateParams);
    if (peer != nullptr) {
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(peer));
      peer->hwnd_ = window;
      peer->backend_.registerWindow(window, peer);
    }
  }
  auto* peer = reinterpret_cast<ContainerPeer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (peer == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    const LRESULT r = DefWindowProcW(window, message, wParam, lParam);
    peer->nativeDestroyed();
    return r;
  }
  return peer->handle(message, wParam, lParam);
}

LRESULT ContainerPeer::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (lParam != 0) {
        if (WindowPeer* p = backend_.peerOf(reinterpret_cast<HWND>(lParam))) {
          p->command(HIWORD(wParam));
          return 0;
        }
      }
      break;
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lParam);
      if (header != nullptr) {
        if (WindowPeer* p = backend_.peerOf(header->hwndFrom)) {
          LRESULT result = 0;
          if (p->notify(*header, result)) return result;
        }
      }
      break;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
      if (WindowPeer* p = backend_.peerOf(reinterpret_cast<HWND>(lParam))) {
        if (HBRUSH b = p->controlColours(reinterpret_cast<HDC>(wParam))) {
          return reinterpret_cast<LRESULT>(b);
        }
      }
      break;
    case WM_ERASEBKGND:
    case WM_PRINTCLIENT: {
      RECT r{};
      GetClientRect(hwnd_, &r);
      FillRect(reinterpret_cast<HDC>(wParam), &r,
               backgroundBrush() != nullptr ? backgroundBrush() : hostBrush());
      return message == WM_ERASEBKGND ? 1 : 0;
    }
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(font());
    case WM_SETFONT:
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wParam, lParam);
}

// ---- main window ----------------------------------------------------------------------------

void TopLevelPeer::reportClientSize() {
  RECT r{};
  if (!GetClientRect(hwnd_, &r)) return;
  const UINT d = dpi();
  top_.userResize({logical(r.right - r.left, d), logical(r.bottom - r.top, d)});
}

MainWindowPeer::MainWindowPeer(Win32Backend& backend, ui::MainWindow& window)
    : TopLevelPeer(backend, window), window_(window) {}

MainWindowPeer::~MainWindowPeer() {
  window_.dispatcher().setWaker({});
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
}

base::Result<std::unique_ptr<MainWindowPeer>> MainWindowPeer::make(Win32Backend& backend,
                                                                   ui::MainWindow& window) {
  auto peer = std::make_unique<MainWindowPeer>(backend, window);
  // Shown only once it has its size.
  if (base::Error err =
          peer->createWindow(WS_EX_CONTROLPARENT, containerClass,
                             WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, nullptr, nullptr, false)) {
    return base::fail(err);
  }
  HWND h = peer->hwnd_;
  window.dispatcher().setWaker([h] { PostMessageW(h, wakeMessage, 0, 0); });
  peer->applySize();
  peer->applyIcon();
  peer->ready_ = true;
  peer->reportClientSize();
  if (window.visible()) ShowWindow(h, SW_SHOW);
  return peer;
}

void MainWindowPeer::applySize() {
  const ui::Size size = window_.size();
  if (size.width <= 0 || size.height <= 0) return;
  const SIZE s = outerSize(size, dpi());
  SetWindowPos(hwnd_, nullptr, 0, 0, s.cx, s.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void MainWindowPeer::applyIcon() {
  const ui::IconImage& image = window_.icon();
  if (image.resource == 0) return;
  const UINT d = dpi();
  if (auto big = iconFor(image, GetSystemMetricsForDpi(SM_CXICON, d))) bigIcon_ = std::move(*big);
  if (auto small = iconFor(image, GetSystemMetricsForDpi(SM_CXSMICON, d))) {
    smallIcon_ = std::move(*small);
  }
  SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_.get()));
  SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_.get()));
}

void MainWindowPeer::update(ui::Property property) {
  if (hwnd_ == nullptr) return;
  switch (property) {
    case ui::Property::size:
      applySize();
      break;
    case ui::Property::minSize:
    case ui::Property::maxSize: {
      // Windows applies the new limits at the next size change.
      RECT r{};
      GetWindowRect(hwnd_, &r);
      SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      break;
    }
    case ui::Property::minimized:
      ShowWindow(hwnd_, window_.minimized() ? SW_MINIMIZE : SW_RESTORE);
      break;
    case ui::Property::icon:
      applyIcon();
      break;
    case ui::Property::visible:
      ShowWindow(hwnd_, window_.visible() ? SW_SHOW : SW_HIDE);
      break;
    case ui::Property::bounds:
      break;
    default:
      WindowPeer::update(property);
      break;
  }
}

void MainWindowPeer::activate() {
  if (hwnd_ == nullptr) return;
  if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
  SetForegroundWindow(hwnd_);
}

void MainWindowPeer::nativeDestroyed() {
  if (hwnd_ == nullptr) return;
  backend_.forgetToolTipWindow(hwnd_);
  WindowPeer::nativeDestroyed();
  *alive_ = false;
  window_.dispatcher().setWaker({});
  window_.destroyed();
}

LRESULT MainWindowPeer::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      if (!ready_) return 0;
      if (wParam == SIZE_MINIMIZED) {
        if (!wasMinimized_) {
          wasMinimized_ = true;
          window_.userMinimize(true);
        }
        return 0;
      }
      if (wasMinimized_) {
        wasMinimized_ = false;
        window_.userMinimize(false);
      }
      reportClientSize();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      const UINT d = dpi();
      if (const ui::Size min = window_.minSize(); min.width > 0 || min.height > 0) {
        const SIZE s = outerSize(min, d);
        if (min.width > 0) info->ptMinTrackSize.x = s.cx;
        if (min.height > 0) info->ptMinTrackSize.y = s.cy;
      }
      if (const ui::Size max = window_.maxSize(); max.width > 0 || max.height > 0) {
        const SIZE s = outerSize(max, d);
        if (max.width > 0) info->ptMaxTrackSize.x = s.cx;
        if (max.height > 0) info->ptMaxTrackSize.y = s.cy;
      }
      return 0;
    }
    case WM_CLOSE:
      if (window_.userClose(0)) DestroyWindow(hwnd_);
      return 0;
    case WM_ACTIVATE:
      // As dialogs do: the focus comes back to the control that had it, not to the window.
      if (LOWORD(wParam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus != nullptr && IsChild(hwnd_, focus)) lastFocus_ = focus;
      } else if (lastFocus_ != nullptr && IsWindow(lastFocus_) && IsChild(hwnd_, lastFocus_) &&
                 IsWindowVisible(lastFocus_) && IsWindowEnabled(lastFocus_)) {
        SetFocus(lastFocus_);
        return 0;
      }
      break;
    case wakeMessage:
      window_.dispatcher().runPending();
      return 0;
    case notifyMessage:
      if (NotifyIconPeer* icon = backend_.notifyIconPeer(HIWORD(lParam)))
        icon->callback(wParam, lParam);
      return 0;
    case WM_DPICHANGED: {
      const auto* r = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      applyIcon();
      forEachDescendant(window_, [](ui::Widget& child) {
        if (WindowPeer* p = winPeer(child)) {
          p->applyFont();
          p->place();
        }
      });
      reportClientSize();
      // New fonts reset the edit margins, and the theme's lengths are per DPI.
      if (themed_) applyUITheme(window_);
      RedrawWindow(hwnd_, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_ALLCHILDREN);
      return 0;
    }
    default:
      if (message != 0 && message == backend_.taskbarCreatedMessage()) {
        backend_.notifyIconsRecreate();
        return 0;
      }
      break;
  }
  return ContainerPeer::handle(message, wParam, lParam);
}

// ---- dialog ---------------------------------------------------------------------------------

DialogPeer::DialogPeer(Win32Backend& backend, ui::Dialog& dialog)
    : TopLevelPeer(backend, dialog), dialog_(dialog) {}

DialogPeer::~DialogPeer() {
  // Destroyed here, while the override below still runs.
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
}

void DialogPeer::nativeDestroyed() {
  if (hwnd_ == nullptr) return;
  backend_.forgetToolTipWindow(hwnd_);
  WindowPeer::nativeDestroyed();
}

base::Result<std::unique_ptr<DialogPeer>> DialogPeer::make(Win32Backend& backend,
                                                           ui::Dialog& dialog) {
  auto peer = std::make_unique<DialogPeer>(backend, dialog);
  HWND owner = dialog.owner() != nullptr ? handleOf(*dialog.owner()) : nullptr;
  // runModal shows it.
  if (base::Error err = peer->createWindow(
          WS_EX_CONTROLPARENT | WS_EX_DLGMODALFRAME, containerClass,
          WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN, owner, nullptr, false)) {
    return base::fail(err);
  }
  peer->applySize();
  peer->ready_ = true;
  peer->reportClientSize();
  return peer;
}

void DialogPeer::applySize() {
  const UINT d = dpi();
  SIZE s{};
  if (const ui::Size size = dialog_.size(); size.width > 0 && size.height > 0) {
    s = outerSize(size, d);
  } else {
    // No size asked for: the content's preferred size plus the frame.
    const ui::Size hint = ui::sizeHint(dialog_);
    RECT r{0, 0, scaled(hint.width, d), scaled(hint.height, d)};
    AdjustWindowRectExForDpi(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)), d);
    s = {r.right - r.left, r.bottom - r.top};
  }
  const SIZE min = outerSize(dialog_.minSize(), d);
  s.cx = std::max(s.cx, min.cx);
  s.cy = std::max(s.cy, min.cy);
  // Centred over the owner (or the screen).
  RECT around{};
  HWND owner = GetWindow(hwnd_, GW_OWNER);
  if (owner == nullptr || !GetWindowRect(owner, &around)) {
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &around, 0);
  }
  const int x = around.left + ((around.right - around.left) - s.cx) / 2;
  const int y = around.top + ((around.bottom - around.top) - s.cy) / 2;
  SetWindowPos(hwnd_, nullptr, x, y, s.cx, s.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

void DialogPeer::update(ui::Property property) {
  if (hwnd_ == nullptr) return;
  switch (property) {
    case ui::Property::size:
    case ui::Property::minSize:
      applySize();
      break;
    case ui::Property::bounds:
    case ui::Property::visible:
      break;
    default:
      WindowPeer::update(property);
      break;
  }
}

LRESULT DialogPeer::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      const SIZE min = outerSize(dialog_.minSize(), dpi());
      if (min.cx > 0) info->ptMinTrackSize.x = min.cx;
      if (min.cy > 0) info->ptMinTrackSize.y = min.cy;
      return 0;
    }
    case WM_SIZE:
      if (ready_ && wParam != SIZE_MINIMIZED) reportClientSize();
      return 0;
    case WM_CLOSE:
      dialog_.cancel();
      return 0;
    default:
      break;
  }
  return ContainerPeer::handle(message, wParam, lParam);
}

// ---- label ----------------------------------------------------------------------------------

base::Result<std::unique_ptr<LabelPeer>> LabelPeer::make(Win32Backend& backend, ui::Label& label) {
  auto peer = std::make_unique<LabelPeer>(backend, label);
  // "&" shows as it is; long text ends in an ellipsis.
  if (base::Error err = peer->createWindow(
          0, WC_STATICW,
          WS_CHILD | SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS | SS_CENTERIMAGE | SS_NOTIFY,
          handleOf(*label.parent()))) {
    return base::fail(err);
  }
  peer->subclassControl();
  peer->place();
  return peer;
}

// ---- line edit ------------------------------------------------------------------------------

LineEditPeer::LineEditPeer(Win32Backend& backend, ui::LineEdit& edit)
    : WindowPeer(backend, edit), edit_(edit) {}

LineEditPeer::~LineEditPeer() {
  // The control's own copy of a secret goes before the window does.
  if (hwnd_ != nullptr && edit_.passwordMode()) {
    ++pushing_;
    SetWindowTextW(hwnd_, L"");
    --pushing_;
  }
}

base::Result<std::unique_ptr<LineEditPeer>> LineEditPeer::make(Win32Backend& backend,
                                                               ui::LineEdit& edit) {
  auto peer = std::make_unique<LineEditPeer>(backend, edit);
  DWORD style = WS_CHILD | WS_TABSTOP | ES_AUTOHSCROLL | ES_LEFT;
  if (edit.passwordMode()) style |= ES_PASSWORD;
  if (base::Error err =
          peer->createWindow(WS_EX_CLIENTEDGE, WC_EDITW, style, handleOf(*edit.parent()), L"")) {
    return base::fail(err);
  }
  peer->subclassControl();
  peer->update(ui::Property::passwordMode);
  peer->update(ui::Property::cueText);
  peer->update(ui::Property::maxLength);
  peer->pushText();
  peer->place();
  return peer;
}

void LineEditPeer::pushText() {
  std::wstring text = widen(edit_.text());
  ++pushing_;
  SetWindowTextW(hwnd_, text.c_str());
  --pushing_;
  wipe(text);
}

void LineEditPeer::update(ui::Property property) {
  if (hwnd_ == nullptr) return;
  switch (property) {
    case ui::Property::text:
      pushText();
      break;
    case ui::Property::cueText:
      SendMessageW(hwnd_, EM_SETCUEBANNER, FALSE,
                   reinterpret_cast<LPARAM>(widen(edit_.cueText()).c_str()));
      break;
    case ui::Property::passwordMode:
      SendMessageW(hwnd_, EM_SETPASSWORDCHAR, edit_.passwordMode() ? passwordChar : 0, 0);
      InvalidateRect(hwnd_, nullptr, TRUE);
      break;
    case ui::Property::maxLength:
      SendMessageW(hwnd_, EM_SETLIMITTEXT, static_cast<WPARAM>(edit_.maxLength()), 0);
      break;
    case ui::Property::background:
    case ui::Property::textColor:
      WindowPeer::update(property);
      // The band around the centred text is painted by the frame.
      SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                   SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
      break;
    default:
      WindowPeer::update(property);
      break;
  }
}

void LineEditPeer::command(WORD code) {
  if (code != EN_CHANGE || pushing_ > 0) return;
  std::wstring text = windowText(hwnd_);
  std::string utf8 = narrow(text);
  wipe(text);
  edit_.userSetText(std::move(utf8));
}

HBRUSH LineEditPeer::controlColours(HDC dc) {
  HBRUSH brush = backgroundBrush() != nullptr ? backgroundBrush() : GetSysColorBrush(COLOR_WINDOW);
  SetTextColor(dc, edit_.textColor() ? colorRef(*edit_.textColor()) : systemText());
  SetBkColor(dc, edit_.background() ? colorRef(*edit_.background()) : GetSysColor(COLOR_WINDOW));
  return brush;
}

void LineEditPeer::applyFont() {
  WindowPeer::applyFont();
  if (hwnd_ != nullptr) {
    SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  }
}

bool LineEditPeer::controlMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (message) {
    case WM_NCCALCSIZE: {
      // A single-line edit draws its text at the top: the frame takes the space above and
      // below the line so the text sits in the middle of the field.
      result = callOriginal(message, wParam, lParam);
      auto* r = reinterpret_cast<RECT*>(lParam);  // also rgrc[0] of NCCALCSIZE_PARAMS
      HDC dc = GetDC(hwnd_);
      int line = 16;
      if (dc != nullptr) {
        {
          Selection selectFont(dc, font() != nullptr ? static_cast<HGDIOBJ>(font())
                                                     : GetStockObject(DEFAULT_GUI_FONT));
          TEXTMETRICW tm{};
          if (GetTextMetricsW(dc, &tm)) line = tm.tmHeight;
        }
        ReleaseDC(hwnd_, dc);
      }
      const int inset = std::max(0, static_cast<int>((r->bottom - r->top) - line) / 2);
      r->top += inset;
      r->bottom -= inset;
      return true;
    }
    case WM_NCPAINT: {
      result = callOriginal(message, wParam, lParam);
      HDC dc = GetWindowDC(hwnd_);
      if (dc == nullptr) return true;
      RECT window{}, client{};
      GetWindowRect(hwnd_, &window);
      GetClientRect(hwnd_, &client);
      MapWindowPoints(hwnd_, nullptr, reinterpret_cast<POINT*>(&client), 2);
      OffsetRect(&client, -window.left, -window.top);
      OffsetRect(&window, -window.left, -window.top);
      const bool edge = (GetWindowLongPtrW(hwnd_, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0;
      const int e = edge ? GetSystemMetrics(SM_CYEDGE) : 0;
      const int ex = edge ? GetSystemMetrics(SM_CXEDGE) : 0;
      HBRUSH brush =
          backgroundBrush() != nullptr ? backgroundBrush() : GetSysColorBrush(COLOR_WINDOW);
      const RECT above{ex, e, window.right - ex, client.top};
      const RECT below{ex, client.bottom, window.right - ex, window.bottom - e};
      if (above.bottom > above.top) FillRect(dc, &above, brush);
      if (below.bottom > below.top) FillRect(dc, &below, brush);
      ReleaseDC(hwnd_, dc);
      return true;
    }
    default:
      return false;
  }
}

// ---- push button ----------------------------------------------------------------------------

base::Result<std::unique_ptr<PushButtonPeer>> PushButtonPeer::make(Win32Backend& backend,
                                                                   ui::PushButton& button) {
  auto peer = std::make_unique<PushButtonPeer>(backend, button);
  DWORD style = WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON;
  if (auto* dialog = dynamic_cast<ui::Dialog*>(button.topLevel());
      dialog != nullptr && dialog->defaultButton() == &button) {
    style = WS_CHILD | WS_TABSTOP | BS_DEFPUSHBUTTON;
  }
  if (base::Error err = peer->createWindow(0, WC_BUTTONW, style, handleOf(*button.parent()))) {
    return base::fail(err);
  }
  peer->subclassControl();
  if (button.selected()) uiSetButtonSelected(peer->hwnd(), true);
  peer->place();
  return peer;
}

void PushButtonPeer::update(ui::Property property) {
  if (hwnd_ == nullptr) return;
  if (property == ui::Property::selected) {
    uiSetButtonSelected(hwnd_, static_cast<ui::PushButton&>(widget_).selected());
    return;
  }
  WindowPeer::update(property);
}

void PushButtonPeer::command(WORD code) {
  if (code == BN_CLICKED) static_cast<ui::PushButton&>(widget_).userClick();
}

// ---- check box ------------------------------------------------------------------------------

base::Result<std::unique_ptr<CheckBoxPeer>> CheckBoxPeer::make(Win32Backend& backend,
                                                               ui::CheckBox& box) {
  auto peer = std::make_unique<CheckBoxPeer>(backend, box);
  if (base::Error err = peer->createWindow(0, WC_BUTTONW, WS_CHILD | WS_TABSTOP | BS_AUTOCHECKBOX,
                                           handleOf(*box.parent()))) {
    return base::fail(err);
  }
  peer->subclassControl();
  peer->update(ui::Property::checked);
  peer->place();
  return peer;
}

void CheckBoxPeer::update(ui::Property property) {
  if (hwnd_ == nullptr) return;
  if (property == ui::Property::checked) {
    ++pushing_;
    SendMessageW(hwnd_, BM_SETCHECK,
                 static_cast<ui::CheckBox&>(widget_).checked() ? BST_CHECKED : BST_UNCHECKED, 0);
    --pushing_;
    return;
  }
  WindowPeer::update(property);
}

void CheckBoxPeer::command(WORD code) {
  if (code != BN_CLICKED || pushing_ > 0) return;
  const bool now = SendMessageW(hwnd_, BM_GETCHECK, 0, 0) == BST_CHECKED;
  static_cast<ui::CheckBox&>(widget_).userClick(now);
}

// ---- combo box ------------------------------------------------------------------------------

base::Result<std::unique_ptr<ComboBoxPeer>> ComboBoxPeer::make(Win32Backend& backend,
                                                               ui::ComboBox& combo) {
  auto peer = std::make_unique<ComboBoxPeer>(backend, combo);
  DWORD style = WS_CHILD | WS_TABSTOP | WS_VSCROLL;
  style |= combo.editable() ? (CBS_DROPDOWN | CBS_AUTOHSCROLL) : CBS_DROPDOWNLIST;
  if (base::Error err =
          peer->createWindow(0, WC_COMBOBOXW, style, handleOf(*combo.parent()), L"")) {
    return base::fail(err);
  }
  peer->subclassControl();
  peer->pushItems();
  peer->place();
  return peer;
}

void ComboBoxPeer::pushItems() {
  auto& combo = static_cast<ui::ComboBox&>(widget_);
  ++pushing_;
  SendMessageW(hwnd_, CB_RESETCONTENT, 0, 0);
  for (const std::string& item : combo.items()) {
    SendMessageW(hwnd_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(item).c_str()));
  }
  --pushing_;
  pushCurrent();
}

void ComboBoxPeer::pushCurrent() {
  ++pushing_;
  SendMessageW(hwnd_, CB_SETCURSEL,
               static_cast<WPARAM>(static_cast<ui::ComboBox&>(widget_).currentIndex()), 0);
  --pushing_;
}

void ComboBoxPeer::place() {
  if (hwnd_ == nullptr) return;
  const ui::Rect b = widget_.bounds();
  const UINT d = dpi();
  const int x = scaled(b.x, d);
  const int y = scaled(b.y, d);
  const int w = scaled(b.x + b.width, d) - x;
  const int h = scaled(b.y + b.height, d) - y;
  // The selection field takes the widget's height; the window also holds the dropped list.
  if (h > 6) SendMessageW(hwnd_, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), h - 6);
  SetWindowPos(hwnd_, nullptr, x, y, std::max(w, 0), std::max(h, 0) + scaled(comboListHeight, d),
               SWP_NOZORDER | SWP_NOACTIVATE);
}

void ComboBoxPeer::update(ui::Property property) {
  if (hwnd_ == nullptr) return;
  switch (property) {
    case ui::Property::items:
      pushItems();
      break;
    case ui::Property::currentIndex:
      pushCurrent();
      break;
    case ui::Property::font:
      WindowPeer::update(property);
      place();
      break;
    default:
      WindowPeer::update(property);
      break;
  }
}

void ComboBoxPeer::command(WORD code) {
  if (code != CBN_SELCHANGE || pushing_ > 0) return;
  const LRESULT index = SendMessageW(hwnd_, CB_GETCURSEL, 0, 0);
  static_cast<ui::ComboBox&>(widget_).userSelect(index == CB_ERR ? -1 : static_cast<int>(index));
}

HBRUSH ComboBoxPeer::controlColours(HDC dc) {
  if (backgroundBrush() == nullptr) return nullptr;
  SetTextColor(dc, widget_.textColor() ? colorRef(*widget_.textColor()) : systemText());
  SetBkColor(dc, colorRef(*widget_.background()));
  return backgroundBrush();
}

// ---- table view -----------------------------------------------------------------------------

TablePeer::TablePeer(Win32Backend& backend, ui::TableView& table)
    : ContainerPeer(backend, table), table_(table) {}

TablePeer::~TablePeer() {
  uiForgetTable(table_);
  if (list_ != nullptr) backend_.unregisterWindow(list_);
  if (header_ != nullptr) backend_.unregisterWindow(header_);
}

void TablePeer::nativeDestroyed() {
  // The list view and its header went first, with the frame's other children.
  if (list_ != nullptr) backend_.unregisterWindow(list_);
  if (header_ != nullptr) backend_.unregisterWindow(header_);
  list_ = nullptr;
  header_ = nullptr;
  WindowPeer::nativeDestroyed();
}

base::Result<std::unique_ptr<TablePeer>> TablePeer::make(Win32Backend& backend,
                                                         ui::TableView& table) {
  auto peer = std::make_unique<TablePeer>(backend, table);
  if (base::Error err = peer->createWindow(WS_EX_CONTROLPARENT, containerClass,
                                           WS_CHILD | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_BORDER,
                                           handleOf(*table.parent()), L"")) {
    return base::fail(err);
  }
  RECT client{};
  GetClientRect(peer->hwnd_, &client);
  HWND list = CreateWindowExW(0, WC_LISTVIEWW, L"",
                              WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA |
                                  LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER,
                              0, 0, client.right, client.bottom, peer->hwnd_,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(nextControlId())),
                              backend.instance(), nullptr);
  if (list == nullptr) return base::fail(lastError("CreateWindowEx list view"));
  peer->list_ = list;
  peer->header_ = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  backend.registerWindow(list, peer.get());
  if (peer->header_ != nullptr) backend.registerWindow(peer->header_, peer.get());
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER,
               LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
  peer->applyFont();
  peer->pushColours();
  peer->pushColumns();
  peer->pushRows();
  peer->place();
  return peer;
}

void TablePeer::applyFont() {
  WindowPeer::applyFont();
  if (list_ == nullptr) return;
  SendMessageW(list_, WM_SETFONT, reinterpret_cast<WPARAM>(font()), TRUE);
  // Called again on a DPI change: the columns follow the new scale.
  ++pushing_;
  scaleColumns(list_, table_.columns(), dpi());
  --pushing_;
  fitColumns(list_, table_, dpi(), pushing_);
}

void TablePeer::setFocus() {
  if (list_ != nullptr) SetFocus(list_);
}

void TablePeer::pushColours() {
  if (table_.background()) {
    const COLORREF bg = colorRef(*table_.background());
    SendMessageW(list_, LVM_SETBKCOLOR, 0, static_cast<LPARAM>(bg));
    SendMessageW(list_, LVM_SETTEXTBKCOLOR, 0, static_cast<LPARAM>(bg));
  }
  if (table_.textColor()) {
    SendMessageW(list_, LVM_SETTEXTCOLOR, 0, static_cast<LPARAM>(colorRef(*table_.textColor())));
  }
  InvalidateRect(list_, nullptr, TRUE);
}

void TablePeer::pushColumns() {
  ++pushing_;
  while (SendMessageW(list_, LVM_DELETECOLUMN, 0, 0) != 0) {
  }
  const UINT d = dpi();
  int i = 0;
  for (const ui::TableColumn& column : table_.columns()) {
    std::wstring title = widen(column.title);
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
    c.fmt = LVCFMT_LEFT;
    c.cx = scaled(column.width, d);
    c.pszText = title.data();
    c.iSubItem = i;
    SendMessageW(list_, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&c));
    ++i;
  }
  --pushing_;
  fitColumns(list_, table_, d, pushing_);
}

void TablePeer::pushRows() {
  const int rows = table_.model() != nullptr ? table_.model()->RowCount() : 0;
  ++pushing_;
  SendMessageW(list_, LVM_SETITEMCOUNT, static_cast<WPARAM>(rows), 0);
  --pushing_;
  // The vertical scroll bar may have come or gone.
  fitColumns(list_, table_, dpi(), pushing_);
  pushCurrent();
  InvalidateRect(list_, nullptr, TRUE);
}

void TablePeer::pushCurrent() {
  const int row = table_.currentIndex();
  ++pushing_;
  LVITEMW clear{};
  clear.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(list_, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&clear));
  if (row >= 0) {
    LVITEMW set{};
    set.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    set.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list_, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&set));
    SendMessageW(list_, LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), FALSE);
  }
  --pushing_;
  InvalidateRect(list_, nullptr, FALSE);
}

void TablePeer::update(ui::Property property) {
  if (hwnd_ == nullptr) return;
  switch (property) {
    case ui::Property::columns:
      pushColumns();
      break;
    case ui::Property::model:
      pushRows();
      break;
    case ui::Property::currentIndex:
      pushCurrent();
      break;
    case ui::Property::cellStyler:
      InvalidateRect(list_, nullptr, TRUE);
      break;
    case ui::Property::background:
    case ui::Property::textColor:
      WindowPeer::update(property);
      pushColours();
      break;
    case ui::Property::font:
      WindowPeer::update(property);
      break;
    default:
      WindowPeer::update(property);
      break;
  }
}

void TablePeer::modelChanged(const ui::TableModel::Change& change) {
  if (list_ == nullptr) return;
  switch (change.kind) {
    case ui::TableModel::Change::rowChanged:
    case ui::TableModel::Change::rowsChanged:
      SendMessageW(list_, LVM_REDRAWITEMS, static_cast<WPARAM>(change.from),
                   static_cast<LPARAM>(change.to));
      break;
    default:
      pushRows();
      break;
  }
}

LRESULT TablePeer::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      if (list_ != nullptr) {
        MoveWindow(list_, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
        fitColumns(list_, table_, dpi(), pushing_);
      }
      return 0;
    case fitColumnsMessage:
      fitColumns(list_, table_, dpi(), pushing_);
      return 0;
    case WM_SETFOCUS:
      if (list_ != nullptr) SetFocus(list_);
      return 0;
    case selectionMessage: {
      selectionPending_ = false;
      const int row = static_cast<int>(
          SendMessageW(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
      if (row != table_.currentIndex()) {
        table_.userSelect(row);
        InvalidateRect(list_, nullptr, FALSE);
      }
      return 0;
    }
    default:
      break;
  }
  return ContainerPeer::handle(message, wParam, lParam);
}

bool TablePeer::notify(NMHDR& header, LRESULT& result) {
  if (header.hwndFrom == header_) {
    // Wine's list view passes on HDN_ENDTRACK but not HDN_ITEMCHANGED; Windows passes on both.
    if ((header.code == HDN_ITEMCHANGEDW || header.code == HDN_ENDTRACKW) && pushing_ == 0) {
      auto& nh = reinterpret_cast<NMHEADERW&>(header);
      if (nh.pitem != nullptr && (nh.pitem->mask & HDI_WIDTH) != 0) {
        table_.userResizeColumn(nh.iItem, logical(nh.pitem->cxy, dpi()));
        PostMessageW(hwnd_, fitColumnsMessage, 0, 0);
      }
    }
    return false;
  }
  if (header.hwndFrom != list_) return false;
  switch (header.code) {
    case LVN_GETDISPINFOW: {
      auto& info = reinterpret_cast<NMLVDISPINFOW&>(header);
      LVITEMW& item = info.item;
      if ((item.mask & LVIF_TEXT) != 0 && item.pszText != nullptr && item.cchTextMax > 0) {
        cellText_ = table_.model() != nullptr
                        ? widen(table_.model()->Value(item.iItem, item.iSubItem))
                        : std::wstring();
        const std::size_t n =
            std::min(cellText_.size(), static_cast<std::size_t>(item.cchTextMax - 1));
        std::wmemcpy(item.pszText, cellText_.data(), n);
        item.pszText[n] = L'\0';
      }
      result = 0;
      return true;
    }
    case NM_CUSTOMDRAW:
      result = customDraw(reinterpret_cast<NMLVCUSTOMDRAW&>(header));
      return true;
    case LVN_ITEMCHANGED:
    case LVN_ODSTATECHANGED: {
      if (pushing_ > 0) return false;
      if (header.code == LVN_ITEMCHANGED) {
        auto& nm = reinterpret_cast<NMLISTVIEW&>(header);
        if ((nm.uChanged & LVIF_STATE) == 0 ||
            ((nm.uNewState ^ nm.uOldState) & LVIS_SELECTED) == 0) {
          return false;
        }
      }
      // A click on another row first clears the old one: the selection is read once the
      // list view is done, so the table never reports the row in between.
      if (!selectionPending_) {
        selectionPending_ = true;
        PostMessageW(hwnd_, selectionMessage, 0, 0);
      }
      return false;
    }
    default:
      return false;
  }
}

LRESULT TablePeer::customDraw(NMLVCUSTOMDRAW& draw) {
  switch (draw.nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT:
      // The styler decides the colours: the list view's own selection colours never show.
      draw.nmcd.uItemState &= ~(CDIS_SELECTED | CDIS_FOCUS);
      return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
      draw.nmcd.uItemState &= ~(CDIS_SELECTED | CDIS_FOCUS);
      const int row = static_cast<int>(draw.nmcd.dwItemSpec);
      const int column = draw.iSubItem;
      RECT cell{};
      cell.top = column;
      cell.left = LVIR_BOUNDS;
      SendMessageW(list_, LVM_GETSUBITEMRECT, static_cast<WPARAM>(row),
                   reinterpret_cast<LPARAM>(&cell));
      if (column == 0) {
        // Column 0's bounds are the whole row.
        const int width = static_cast<int>(SendMessageW(list_, LVM_GETCOLUMNWIDTH, 0, 0));
        cell.right = cell.left + width;
      }
      ui::CellStyle style;
      style.row = row;
      style.column = column;
      style.bounds = {cell.left, cell.top, cell.right - cell.left, cell.bottom - cell.top};
      const auto system = [](int index) {
        const COLORREF c = GetSysColor(index);
        return ui::Color{GetRValue(c), GetGValue(c), GetBValue(c)};
      };
      style.background = table_.background().value_or(system(COLOR_WINDOW));
      style.textColor = table_.textColor().value_or(system(COLOR_WINDOWTEXT));
      style.canvas = reinterpret_cast<std::uintptr_t>(draw.nmcd.hdc);
      if (ui::CellStyler* styler = table_.cellStyler()) styler->StyleCell(style);
      if (style.painted) return CDRF_SKIPDEFAULT;
      draw.clrText = colorRef(style.textColor);
      draw.clrTextBk = colorRef(style.background);
      if (style.font) {
        if (auto f = backend_.fonts().get(*style.font, dpi())) {
          cellFont_ = f;
          SelectObject(draw.nmcd.hdc, f->get());
        }
      }
      return CDRF_NEWFONT;
    }
    default:
      return CDRF_DODEFAULT;
  }
}

// ---- lookups for the theme and tests --------------------------------------------------------

HWND handleOf(const ui::Widget& widget) noexcept {
  WindowPeer* p = winPeer(widget);
  return p != nullptr ? p->hwnd() : nullptr;
}

HWND listViewOf(const ui::TableView& table) noexcept {
  auto* p = dynamic_cast<TablePeer*>(table.peer());
  return p != nullptr ? p->listView() : nullptr;
}

}  // namespace ui::win32
