#include "ui/win32/peer.h"

#include <algorithm>

#include "base/win/error.h"
#include "base/win/wide.h"
#include "ui/win32/dpi.h"
#include "ui/win32/native.h"
#include "ui/win32/table.h"

namespace ui::win32 {

namespace {

// The id of the backend's subclass on every window it subclasses.
constexpr UINT_PTR subclassId = 1;

}  // namespace

int nextControlId() {
  static int id = 1000;
  return ++id;
}

int logical(int pixels, UINT dpi) {
  return MulDiv(pixels, baseDpi, static_cast<int>(dpi));
}

WindowPeer* winPeer(const ui::Widget& widget) {
  return dynamic_cast<WindowPeer*>(widget.peer());
}

// ---- fonts ----------------------------------------------------------------------------------

std::shared_ptr<base::win::Font> FontCache::get(const ui::Font& font, UINT dpi) {
  auto key = std::make_tuple(font.family, font.pointSize, font.bold, dpi);
  if (auto it = fonts_.find(key); it != fonts_.end()) return it->second;
  const int height = -MulDiv(font.pointSize > 0 ? font.pointSize : 9, static_cast<int>(dpi), 72);
  HFONT h = CreateFontW(height, 0, 0, 0, font.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, base::win::widen(font.family).c_str());
  if (h == nullptr) return nullptr;
  auto shared = std::make_shared<base::win::Font>(h);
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
      hwnd_ = nullptr;
    }
  }
}

base::Error WindowPeer::createWindow(DWORD exStyle, const wchar_t* className, DWORD style,
                                     HWND parent, const wchar_t* text, bool showVisible) {
  if (showVisible && widget_.visible()) style |= WS_VISIBLE;
  if (!widget_.enabled()) style |= WS_DISABLED;
  std::wstring title = text != nullptr ? std::wstring(text) : base::win::widen(widget_.text());
  HMENU id = (style & WS_CHILD) != 0
                 ? reinterpret_cast<HMENU>(static_cast<INT_PTR>(nextControlId()))
                 : nullptr;
  // Container windows find their peer in the creation data; standard controls get none.
  const bool container = className == containerClass;
  HWND h = CreateWindowExW(exStyle, className, title.c_str(), style, 0, 0, 0, 0, parent, id,
                           backend_.instance(), container ? this : nullptr);
  if (h == nullptr) return base::win::lastError("CreateWindowEx");
  if (hwnd_ == nullptr) {  // standard controls: not registered by WM_NCCREATE
    hwnd_ = h;
    backend_.registerWindow(h, this);
  }
  // A name that test drivers read across processes: a global atom (GlobalGetAtomNameW).
  if (!widget_.automationId().empty())
    SetPropW(h, L"FerroWind.Id",
             reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(
                 GlobalAddAtomW(base::win::widen(widget_.automationId()).c_str()))));
  refreshBackgroundBrush();
  applyFont();
  if (parent != nullptr && !widget_.toolTip().empty()) applyToolTip();
  return {};
}

void WindowPeer::subclassControl() {
  attachSubclass(hwnd_, comctlSubclassApi());
}

bool WindowPeer::attachSubclass(HWND window, const SubclassApi& api) {
  return window != nullptr && api.set != nullptr && api.def != nullptr && api.remove != nullptr &&
         api.get != nullptr &&
         api.set(window, &WindowPeer::subclassProc, subclassId, reinterpret_cast<DWORD_PTR>(this));
}

WindowPeer* WindowPeer::subclassedPeer(HWND window) {
  const SubclassApi& api = comctlSubclassApi();
  DWORD_PTR peer = 0;
  if (window == nullptr || api.get == nullptr ||
      !api.get(window, &WindowPeer::subclassProc, subclassId, &peer)) {
    return nullptr;
  }
  return reinterpret_cast<WindowPeer*>(peer);
}

LRESULT CALLBACK WindowPeer::subclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                          UINT_PTR id, DWORD_PTR refData) {
  auto* peer = reinterpret_cast<WindowPeer*>(refData);
  const SubclassApi& api = comctlSubclassApi();
  if (message == WM_NCDESTROY) {
    api.remove(window, &WindowPeer::subclassProc, id);
    const LRESULT r = api.def(window, message, wParam, lParam);
    peer->theme_.drop(window);
    // Containers heard it in their own window procedure already.
    if (window == peer->hwnd_) peer->nativeDestroyed();
    return r;
  }
  if (ThemeControl* control = peer->theme_.find(window)) {
    return uiThemeProc(*peer, window, message, wParam, lParam, *control);
  }
  return peer->passOn(window, message, wParam, lParam);
}

LRESULT WindowPeer::passOn(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (window == hwnd_ && controlMessage(message, wParam, lParam, result)) return result;
  return comctlSubclassApi().def(window, message, wParam, lParam);
}

bool WindowPeer::controlMessage(UINT, WPARAM, LPARAM, LRESULT&) {
  return false;
}

LRESULT WindowPeer::callOriginal(UINT message, WPARAM wParam, LPARAM lParam) {
  return comctlSubclassApi().def(hwnd_, message, wParam, lParam);
}

void WindowPeer::applyToolTip() {
  if (hwnd_ == nullptr) return;
  std::wstring text = base::win::widen(widget_.toolTip());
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
  hwnd_ = nullptr;
}

UINT WindowPeer::dpi() const {
  if (hwnd_ != nullptr) return dpiOf(hwnd_);
  for (ui::Widget* w = widget_.parent(); w != nullptr; w = w->parent()) {
    if (WindowPeer* p = winPeer(*w); p != nullptr && p->hwnd_ != nullptr) return dpiOf(p->hwnd_);
  }
  return dpiOf(nullptr);
}

ui::Rect WindowPeer::deviceBounds() const {
  const ui::Rect b = widget_.bounds();
  const UINT d = dpi();
  const int x = scaled(b.x, d);
  const int y = scaled(b.y, d);
  // Edges are scaled, so neighbours stay neighbours; sizes never go below 0.
  return {x, y, std::max(scaled(b.x + b.width, d) - x, 0),
          std::max(scaled(b.y + b.height, d) - y, 0)};
}

void WindowPeer::place() {
  if (hwnd_ == nullptr) return;
  const ui::Rect r = deviceBounds();
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  // In a layout the window is repainted once at its end.
  if (backend_.layingOut()) {
    flags |= SWP_NOREDRAW;
    backend_.movedInLayout();
  }
  SetWindowPos(hwnd_, nullptr, r.x, r.y, r.width, r.height, flags);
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
      SetWindowTextW(hwnd_, base::win::widen(widget_.text()).c_str());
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
