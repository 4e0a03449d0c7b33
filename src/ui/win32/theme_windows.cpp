#include "ui/win32/theme.h"

#include <dwmapi.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/win/library.h"
#include "base/win/scoped.h"
#include "base/win/wide.h"
#include "ui/toolkit/widgets.h"
#include "ui/win32/dpi.h"
#include "ui/win32/gdi.h"
#include "ui/win32/native.h"
#include "ui/win32/peer.h"
#include "ui/win32/table.h"

namespace ui::win32 {

namespace {

std::size_t& brushCount() {
  static std::size_t n = 0;
  return n;
}

std::size_t& windowCount() {
  static std::size_t n = 0;
  return n;
}

ListBrush makeListBrush(COLORREF colour) {
  ListBrush brush(CreateSolidBrush(colour));
  if (brush) ++brushCount();
  return brush;
}

const SubclassApi*& subclassOverride() {
  static const SubclassApi* api = nullptr;
  return api;
}

// What theming attaches with (tests may take the functions away). A subclass that was attached
// runs on comctl32's functions.
const SubclassApi& subclassApi() {
  const SubclassApi* o = subclassOverride();
  return o != nullptr ? *o : comctlSubclassApi();
}

// The palette the peer's backend paints with.
const ui::Palette& paletteOf(const WindowPeer& peer) {
  return peer.backend().palette();
}

// The keyboard focus ring of buttons and switches is drawn only while focus cues are shown.
bool showsFocusRing(HWND window) {
  if (GetFocus() != window) return false;
  const LRESULT state = SendMessageW(window, WM_QUERYUISTATE, 0, 0);
  return (state & UISF_HIDEFOCUS) == 0;
}

void paintButton(HDC dc, HWND window, RECT r, const ui::Palette& p, const std::string& name,
                 bool selected, COLORREF host, bool hover) {
  const UINT dpi = dpiOf(window);
  const auto s = [dpi](int v) { return scaled(v, dpi); };
  const bool nav = name == "nav";
  const bool primary = name == "primary";
  COLORREF fill = colorRef(p.control);
  COLORREF text = colorRef(p.text);
  UINT align = DT_CENTER;
  if (nav) {
    fill = host;
    text = colorRef(p.muted);
    align = DT_LEFT;
  }
  if (selected) {
    fill = colorRef(p.selectedFill);
    text = colorRef(p.accent);
  }
  if (primary) {
    fill = colorRef(p.primaryFill);
    text = colorRef(p.text);
  }
  if (!IsWindowEnabled(window)) {
    fill = colorRef(p.disabledFill);
    text = colorRef(p.disabledText);
  } else if ((SendMessageW(window, BM_GETSTATE, 0, 0) & BST_PUSHED) != 0) {
    fill = colorRef(p.pressedFill);
  } else if (hover) {
    fill = primary ? colorRef(p.primaryHover) : colorRef(p.hoverFill);
  }
  uiShape(dc, r.left, r.top, r.right, r.bottom, host, 0);
  if (showsFocusRing(window)) {
    uiShape(dc, r.left, r.top, r.right, r.bottom, colorRef(p.accent), s(13));
    InflateRect(&r, -1, -1);
  }
  uiShape(dc, r.left, r.top, r.right, r.bottom, fill, s(13));
  if (selected && nav) {
    uiShape(dc, r.left + s(5), r.top + s(9), r.left + s(8), r.bottom - s(9), colorRef(p.accent),
            s(3));
  }
  uiDrawNativeText(dc, window, r.left + s(nav ? 15 : 8), r.top, r.right - s(8), r.bottom,
                   windowText(window), text, align);
}

void paintSwitch(HDC dc, HWND window, RECT r, const ui::Palette& p, COLORREF host, bool hover) {
  const UINT dpi = dpiOf(window);
  const auto s = [dpi](int v) { return scaled(v, dpi); };
  const COLORREF text = IsWindowEnabled(window) ? colorRef(p.text) : colorRef(p.muted);
  uiShape(dc, r.left, r.top, r.right, r.bottom, host, 0);
  if (showsFocusRing(window)) {
    uiShape(dc, r.left, r.top, r.right, r.bottom, colorRef(p.accent), s(13));
    InflateRect(&r, -1, -1);
  }
  uiShape(dc, r.left, r.top, r.right, r.bottom, hover ? colorRef(p.hoverFill) : colorRef(p.control),
          s(13));
  const int trackRight = r.right - s(9);
  const int trackLeft = trackRight - s(31);
  const int trackHeight = s(17);
  const int centre = (r.top + r.bottom) / 2;
  const int trackTop = centre - trackHeight / 2;
  const int trackBottom = centre + trackHeight / 2 + 1;
  const bool checked = SendMessageW(window, BM_GETCHECK, 0, 0) == BST_CHECKED;
  uiShape(dc, trackLeft, trackTop, trackRight, trackBottom,
          checked ? colorRef(p.primaryFill) : colorRef(p.outline), trackHeight);
  const int knob = s(11);
  const int knobTop = trackTop + s(3);
  const int knobLeft = checked ? trackRight - s(3) - knob : trackLeft + s(3);
  uiShape(dc, knobLeft, knobTop, knobLeft + knob, knobTop + knob, text, knob);
  uiDrawNativeText(dc, window, r.left + s(10), r.top, trackLeft - s(7), r.bottom,
                   windowText(window), text, DT_LEFT);
}

std::wstring comboText(HWND window) {
  const LRESULT index = SendMessageW(window, CB_GETCURSEL, 0, 0);
  if (index == CB_ERR) return {};
  const LRESULT n = SendMessageW(window, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
  if (n == CB_ERR || n <= 0) return {};
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  const LRESULT got = SendMessageW(window, CB_GETLBTEXT, static_cast<WPARAM>(index),
                                   reinterpret_cast<LPARAM>(text.data()));
  text.resize(got == CB_ERR ? 0 : static_cast<std::size_t>(got));
  return text;
}

void paintCombo(HDC dc, HWND window, RECT r, const ui::Palette& p, COLORREF host, bool hover) {
  const UINT dpi = dpiOf(window);
  const auto s = [dpi](int v) { return scaled(v, dpi); };
  const COLORREF text = IsWindowEnabled(window) ? colorRef(p.text) : colorRef(p.muted);
  uiShape(dc, r.left, r.top, r.right, r.bottom, host, 0);
  if (GetFocus() == window) {
    uiShape(dc, r.left, r.top, r.right, r.bottom, colorRef(p.accent), s(12));
    InflateRect(&r, -1, -1);
  }
  uiShape(dc, r.left, r.top, r.right, r.bottom, hover ? colorRef(p.hoverFill) : colorRef(p.control),
          s(12));
  const int rows = s(4);
  const int centre = (r.top + r.bottom) / 2;
  for (int i = 0; i < rows; ++i) {
    uiShape(dc, r.right - s(15) - s(4) + i, centre + i, r.right - s(15) + s(5) - i, centre + i + 1,
            colorRef(p.muted), 0);
  }
  uiDrawNativeText(dc, window, r.left + s(10), r.top, r.right - s(26), r.bottom, comboText(window),
                   text, DT_LEFT);
}

void paintHeader(HDC dc, HWND header, const RECT& r, const ui::Palette& p) {
  const UINT dpi = dpiOf(header);
  const auto s = [dpi](int v) { return scaled(v, dpi); };
  uiShape(dc, r.left, r.top, r.right, r.bottom, colorRef(p.control), 0);
  const int n = static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    RECT item{};
    if (SendMessageW(header, HDM_GETITEMRECT, static_cast<WPARAM>(i),
                     reinterpret_cast<LPARAM>(&item)) == 0) {
      continue;
    }
    wchar_t buffer[129] = {};
    HDITEMW hi{};
    hi.mask = HDI_TEXT;
    hi.pszText = buffer;
    hi.cchTextMax = static_cast<int>(std::size(buffer));
    if (SendMessageW(header, HDM_GETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&hi)) ==
        0) {
      continue;
    }
    uiDrawNativeText(dc, header, item.left + s(8), item.top, item.right - s(8), item.bottom, buffer,
                     colorRef(p.muted), DT_LEFT);
  }
}

DwmSetWindowAttributeFn& dwmOverride() {
  static DwmSetWindowAttributeFn fn = nullptr;
  return fn;
}

DwmSetWindowAttributeFn dwmSetWindowAttribute() {
  if (dwmOverride() != nullptr) return dwmOverride();
  static const auto fn =
      base::win::systemEntry<DwmSetWindowAttributeFn>(L"dwmapi.dll", "DwmSetWindowAttribute");
  return fn;
}

// The dark system theme of a standard control, where uxtheme.dll has SetWindowTheme.
void darkSystemTheme(HWND window) {
  using SetWindowThemeFn = HRESULT(WINAPI*)(HWND, LPCWSTR, LPCWSTR);
  static const auto setWindowTheme =
      base::win::systemEntry<SetWindowThemeFn>(L"uxtheme.dll", "SetWindowTheme");
  if (setWindowTheme != nullptr) setWindowTheme(window, L"DarkMode_Explorer", nullptr);
}

// The peer of a widget whose native window exists; null otherwise.
WindowPeer* createdPeer(const ui::Widget& widget) {
  WindowPeer* peer = winPeer(widget);
  return peer != nullptr && peer->hwnd() != nullptr ? peer : nullptr;
}

// Draws an owner-painted control: on the window, its client rectangle, in the palette, over the
// host colour taken at theming time, under the mouse or not.
using Painter = std::function<void(HDC, HWND, RECT, const ui::Palette&, COLORREF, bool)>;

// Owner painting for a control that follows the mouse and repaints on its state changes.
void themeInteractive(WindowPeer& peer, const ui::Widget& widget, Painter paint,
                      ListBrush listBrush = {}) {
  HWND h = peer.hwnd();
  const ui::Palette& p = paletteOf(peer);
  ThemeControl c;
  c.interactive = true;
  c.listBrush = std::move(listBrush);
  c.paint = [h, &p, paint = std::move(paint), host = uiHostBackground(widget, p)](
                HDC dc, const RECT& r, bool hover) { paint(dc, h, r, p, host, hover); };
  uiInstallSubclass(peer, h, std::move(c));
}

void themeChildren(const ui::Widget& container);

void themeWidget(ui::Widget& w) {
  switch (w.kind()) {
    case ui::Kind::lineEdit:
      uiThemeInput(w);
      break;
    case ui::Kind::tableView:
      uiThemeTable(w);
      break;
    case ui::Kind::checkBox:
      uiThemeSwitch(w);
      break;
    case ui::Kind::pushButton:
      uiThemeButton(w);
      break;
    case ui::Kind::composite:
      if (w.name() == "card") uiThemeCard(w);
      break;
    case ui::Kind::comboBox:
      uiThemeCombo(w);
      break;
    default:
      break;
  }
}

void themeChildren(const ui::Widget& container) {
  const auto* composite = dynamic_cast<const ui::Composite*>(&container);
  if (composite == nullptr) return;
  for (const auto& child : composite->children()) {
    if (child->kind() == ui::Kind::spacer) continue;
    themeWidget(*child);
    themeChildren(*child);
  }
}

void clearExtendedStyle(HWND window, LONG_PTR bits, int which) {
  const LONG_PTR style = GetWindowLongPtrW(window, which);
  SetWindowLongPtrW(window, which, style & ~bits);
  SetWindowPos(window, nullptr, 0, 0, 0, 0,
               SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

}  // namespace

// ---- the theme's state of a window ----------------------------------------------------------

void ListBrushTraits::close(HBRUSH brush) noexcept {
  DeleteObject(brush);
  --brushCount();
}

ThemeState::~ThemeState() {
  windowCount() -= windows_.size();
}

ThemeControl* ThemeState::find(HWND window) noexcept {
  for (auto& [w, control] : windows_) {
    if (w == window) return control.get();
  }
  return nullptr;
}

void ThemeState::keep(HWND window, ThemeControl control) {
  if (ThemeControl* old = find(window)) {
    *old = std::move(control);  // themed again: the old control goes
    return;
  }
  windows_.emplace_back(window, std::make_unique<ThemeControl>(std::move(control)));
  ++windowCount();
}

void ThemeState::drop(HWND window) noexcept {
  const std::size_t before = windows_.size();
  std::erase_if(windows_, [window](const auto& entry) { return entry.first == window; });
  windowCount() -= before - windows_.size();
}

// ---- the subclass ---------------------------------------------------------------------------

const SubclassApi& comctlSubclassApi() {
  // comctl32 v6 is the one the manifest's activation context loaded.
  static const SubclassApi api{
      base::win::systemEntry<decltype(SubclassApi::set)>(L"comctl32.dll", "SetWindowSubclass"),
      base::win::systemEntry<decltype(SubclassApi::def)>(L"comctl32.dll", "DefSubclassProc"),
      base::win::systemEntry<decltype(SubclassApi::remove)>(L"comctl32.dll",
                                                            "RemoveWindowSubclass"),
      base::win::systemEntry<decltype(SubclassApi::get)>(L"comctl32.dll", "GetWindowSubclass"),
  };
  return api;
}

void setSubclassApiForTesting(const SubclassApi* api) {
  subclassOverride() = api;
}

void setDwmSetWindowAttributeForTesting(DwmSetWindowAttributeFn fn) {
  dwmOverride() = fn;
}

const ThemeControl* themedControl(HWND window) {
  WindowPeer* peer = WindowPeer::subclassedPeer(window);
  return peer != nullptr ? peer->theme().find(window) : nullptr;
}

std::size_t themedWindowCount() {
  return windowCount();
}

std::size_t liveThemeBrushes() {
  return brushCount();
}

bool uiInstallSubclass(WindowPeer& peer, HWND window, ThemeControl control) {
  if (!peer.attachSubclass(window, subclassApi())) return false;  // the control's brush goes
  peer.theme().keep(window, std::move(control));
  return true;
}

namespace {

// Messages after which a themed control repaints or runs its resize action.
bool followedUp(UINT message) {
  switch (message) {
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
    case WM_SETTEXT:
    case WM_SETFONT:
    case BM_SETCHECK:
    case BM_SETSTATE:
    case WM_KEYUP:
    case WM_COMMAND:
    case CB_SETCURSEL:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_WINDOWPOSCHANGED:
      return true;
    default:
      return false;
  }
}

}  // namespace

LRESULT uiThemeProc(WindowPeer& peer, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                    ThemeControl& c) {
  const ui::Palette& p = paletteOf(peer);
  switch (message) {
    case WM_PAINT:
      if (c.paint) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        if (dc != nullptr) uiPaintThemedWindow(window, dc, c);
        EndPaint(window, &ps);
        return 0;
      }
      break;
    case WM_ERASEBKGND:
      if (c.listView && wParam != 0) {
        RECT r{};
        GetClientRect(window, &r);
        uiShape(reinterpret_cast<HDC>(wParam), r.left, r.top, r.right, r.bottom,
                colorRef(p.surface), 0);
        return 1;
      }
      if (c.paint) return 1;
      break;
    case WM_CTLCOLORLISTBOX:
      if (c.listBrush) {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, colorRef(p.text));
        SetBkColor(dc, colorRef(p.control));
        return reinterpret_cast<LRESULT>(c.listBrush.get());
      }
      break;
    case WM_MOUSEMOVE:
      if (c.interactive && !c.hover) {
        TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, window, 0};
        c.hover = TrackMouseEvent(&track) != 0;
        InvalidateRect(window, nullptr, FALSE);
      }
      break;
    case WM_MOUSELEAVE:
      if (c.interactive && c.hover) {
        c.hover = false;
        InvalidateRect(window, nullptr, FALSE);
      }
      break;
    case WM_PRINTCLIENT:
      if (c.paint) {
        uiPaintThemedWindow(window, reinterpret_cast<HDC>(wParam), c);
        return 0;
      }
      break;
    case LVM_SETBKCOLOR:
    case LVM_SETTEXTBKCOLOR:
      if (c.listView) lParam = static_cast<LPARAM>(colorRef(p.surface));
      break;
    case LVM_SETTEXTCOLOR:
      if (c.listView) lParam = static_cast<LPARAM>(colorRef(p.text));
      break;
    default:
      break;
  }

  const LRESULT result = peer.passOn(window, message, wParam, lParam);
  if (!followedUp(message)) return result;
  // The handling may have destroyed the window (and its peer) or themed it again.
  WindowPeer* after = WindowPeer::subclassedPeer(window);
  ThemeControl* now = after != nullptr ? after->theme().find(window) : nullptr;
  if (now == nullptr) return result;
  if (now->interactive && message != WM_WINDOWPOSCHANGED) InvalidateRect(window, nullptr, FALSE);
  if (message == WM_WINDOWPOSCHANGED && now->resize) {
    auto resize = now->resize;  // the action may theme or destroy windows
    resize();
  }
  return result;
}

void uiPaintThemedWindow(HWND window, HDC dc, ThemeControl& control) {
  RECT client{};
  if (!GetClientRect(window, &client)) return;
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  if (width <= 0 || height <= 0) return;
  base::win::MemoryDC memory(CreateCompatibleDC(dc));
  base::win::Bitmap bitmap(memory ? CreateCompatibleBitmap(dc, width, height) : nullptr);
  if (!memory || !bitmap) {
    control.paint(dc, client, control.hover);
    return;
  }
  {
    Selection selectBitmap(memory.get(), bitmap.get());
    control.paint(memory.get(), client, control.hover);
    BitBlt(dc, 0, 0, width, height, memory.get(), 0, 0, SRCCOPY);
  }
}

// ---- painting helpers -----------------------------------------------------------------------

void uiShape(HDC dc, int left, int top, int right, int bottom, COLORREF colour, int corner) {
  base::win::Brush brush(CreateSolidBrush(colour));
  if (!brush) return;
  if (corner == 0) {
    const RECT r{left, top, right, bottom};
    FillRect(dc, &r, brush.get());
    return;
  }
  Selection selectBrush(dc, brush.get());
  Selection selectPen(dc, GetStockObject(NULL_PEN));
  RoundRect(dc, left, top, right, bottom, corner, corner);
}

void uiDrawNativeText(HDC dc, HWND window, int left, int top, int right, int bottom,
                      std::wstring_view text, COLORREF colour, UINT format) {
  HFONT font =
      window != nullptr ? reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0)) : nullptr;
  if (font == nullptr) font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  Selection selectFont(dc, font);
  const int oldMode = SetBkMode(dc, TRANSPARENT);
  const COLORREF oldColour = SetTextColor(dc, colour);
  std::wstring buffer(text);
  RECT r{left, top, right, bottom};
  DrawTextExW(dc, buffer.data(), static_cast<int>(buffer.size()), &r,
              format | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS, nullptr);
  SetTextColor(dc, oldColour);
  SetBkMode(dc, oldMode);
}

COLORREF uiHostBackground(const ui::Widget& widget, const ui::Palette& palette) {
  return colorRef(widget.hostBackground(palette.background));
}

bool uiButtonSelected(HWND button) {
  WindowPeer* peer = WindowPeer::subclassedPeer(button);
  const auto* push = peer != nullptr && peer->hwnd() == button
                         ? dynamic_cast<const ui::PushButton*>(&peer->widget())
                         : nullptr;
  return push != nullptr && push->selected();
}

// ---- theming the widgets --------------------------------------------------------------------

void applyUITheme(ui::Widget& window) {
  HWND h = handleOf(window);
  if (DwmSetWindowAttributeFn set = dwmSetWindowAttribute(); set != nullptr && h != nullptr) {
    const BOOL dark = TRUE;
    // 20 is DWMWA_USE_IMMERSIVE_DARK_MODE; Windows 10 builds before 20H1 only know it as 19.
    if (set(h, 20, &dark, sizeof(dark)) != S_OK) set(h, 19, &dark, sizeof(dark));
  }
  applyUIContainerTheme(window);
}

void applyUIContainerTheme(ui::Widget& container) {
  themeChildren(container);
}

void uiThemeButton(ui::Widget& button) {
  WindowPeer* peer = createdPeer(button);
  if (peer == nullptr) return;
  const auto* push = dynamic_cast<const ui::PushButton*>(&button);
  themeInteractive(*peer, button,
                   [push, name = button.name()](HDC dc, HWND h, RECT r, const ui::Palette& p,
                                                COLORREF host, bool hover) {
                     paintButton(dc, h, r, p, name, push != nullptr && push->selected(), host,
                                 hover);
                   });
}

void uiThemeSwitch(ui::Widget& checkBox) {
  if (WindowPeer* peer = createdPeer(checkBox)) themeInteractive(*peer, checkBox, paintSwitch);
}

void uiThemeInput(ui::Widget& lineEdit) {
  WindowPeer* peer = createdPeer(lineEdit);
  if (peer == nullptr) return;
  HWND h = peer->hwnd();
  const ui::Palette& p = paletteOf(*peer);
  lineEdit.setBackground(p.control);
  lineEdit.setTextColor(p.text);
  InvalidateRect(h, nullptr, TRUE);
  darkSystemTheme(h);
  clearExtendedStyle(h, WS_EX_CLIENTEDGE, GWL_EXSTYLE);
  const int margin = scaled(8, dpiOf(h));
  SendMessageW(h, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(margin, margin));
}

void uiThemeCombo(ui::Widget& comboBox) {
  WindowPeer* peer = createdPeer(comboBox);
  if (peer == nullptr) return;
  darkSystemTheme(peer->hwnd());
  const auto* combo = dynamic_cast<const ui::ComboBox*>(&comboBox);
  if (combo != nullptr && combo->editable()) return;
  themeInteractive(*peer, comboBox, paintCombo, makeListBrush(colorRef(paletteOf(*peer).control)));
}

void uiThemeCard(ui::Widget& card) {
  WindowPeer* peer = createdPeer(card);
  if (peer == nullptr) return;
  HWND h = peer->hwnd();
  struct Applied {
    int width = -1, height = -1, corner = -1;
  };
  auto applied = std::make_shared<Applied>();
  Win32Backend* backend = &peer->backend();
  auto resize = [h, applied, backend] {
    RECT wr{};
    if (!GetWindowRect(h, &wr)) return;
    const int width = wr.right - wr.left;
    const int height = wr.bottom - wr.top;
    const int corner = scaled(24, dpiOf(h));
    if (width <= 0 || height <= 0) return;
    if (width == applied->width && height == applied->height && corner == applied->corner) return;
    base::win::Region region(CreateRoundRectRgn(0, 0, width + 1, height + 1, corner, corner));
    if (!region) return;
    // Remembered first: SetWindowRgn sends WM_WINDOWPOSCHANGED, which runs this again.
    *applied = Applied{width, height, corner};
    // In a layout the window is repainted once at its end.
    if (SetWindowRgn(h, region.get(), !backend->layingOut()) != 0) {
      region.release();  // the window owns it once it was set
    } else {
      *applied = Applied{};
    }
  };
  ThemeControl c;
  c.resize = resize;
  uiInstallSubclass(*peer, h, std::move(c));
  resize();
}

void uiThemeTable(ui::Widget& tableWidget) {
  auto* table = dynamic_cast<ui::TableView*>(&tableWidget);
  auto* peer = dynamic_cast<TablePeer*>(tableWidget.peer());
  if (table == nullptr || peer == nullptr || peer->hwnd() == nullptr) return;
  HWND h = peer->hwnd();
  const ui::Palette& p = paletteOf(*peer);

  if (peer->themeColours() == nullptr || table->cellStyler() != peer->themeColours()) {
    auto colours = std::make_unique<TableColors>(*table, table->cellStyler(), p);
    table->setCellStyler(colours.get());
    peer->setThemeColours(std::move(colours));  // an earlier one is no longer referenced
  }

  table->setBackground(p.surface);
  clearExtendedStyle(h, WS_BORDER, GWL_STYLE);

  for (HWND child = FindWindowExW(h, nullptr, WC_LISTVIEWW, nullptr); child != nullptr;
       child = FindWindowExW(h, child, WC_LISTVIEWW, nullptr)) {
    ThemeControl list;
    list.listView = true;
    uiInstallSubclass(*peer, child, std::move(list));
    darkSystemTheme(child);
    SendMessageW(child, LVM_SETBKCOLOR, 0, static_cast<LPARAM>(colorRef(p.surface)));
    SendMessageW(child, LVM_SETTEXTBKCOLOR, 0, static_cast<LPARAM>(colorRef(p.surface)));
    SendMessageW(child, LVM_SETTEXTCOLOR, 0, static_cast<LPARAM>(colorRef(p.text)));
    if (HWND header = reinterpret_cast<HWND>(SendMessageW(child, LVM_GETHEADER, 0, 0));
        header != nullptr) {
      ThemeControl head;
      head.paint = [header, &p](HDC dc, const RECT& r, bool) { paintHeader(dc, header, r, p); };
      uiInstallSubclass(*peer, header, std::move(head));
    }
  }
}

void TableColors::StyleCell(ui::CellStyle& style) {
  const bool current = style.row >= 0 && style.row == table_.currentIndex();
  style.textColor = palette_.text;
  style.background = palette_.surface;
  if (current) {
    style.background = palette_.selectedFill;
  } else if (style.row % 2 == 1) {
    style.background = palette_.oddRow;
  }
  if (old_ != nullptr) old_->StyleCell(style);
  if (!current || style.column < 0 || table_.model() == nullptr || style.canvas == 0) return;

  HDC dc = reinterpret_cast<HDC>(style.canvas);
  HWND window = handleOf(table_);
  const UINT dpi = dpiOf(window);
  const RECT cell{style.bounds.x, style.bounds.y, style.bounds.x + style.bounds.width,
                  style.bounds.y + style.bounds.height};
  uiShape(dc, cell.left, cell.top, cell.right, cell.bottom, colorRef(style.background), 0);
  std::wstring text = base::win::widen(table_.model()->Value(style.row, style.column));
  RECT box{cell.left + scaled(6, dpi), cell.top, cell.right - scaled(6, dpi), cell.bottom};
  box.right = std::max(box.right, box.left);
  HFONT font = nullptr;
  if (window != nullptr) {
    font = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
    HWND parent = GetParent(window);
    if (font == nullptr && parent != nullptr) {
      font = reinterpret_cast<HFONT>(SendMessageW(parent, WM_GETFONT, 0, 0));
    }
  }
  if (font == nullptr) font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  Selection selectFont(dc, font);
  const int oldMode = SetBkMode(dc, TRANSPARENT);
  const COLORREF oldColour = SetTextColor(dc, colorRef(style.textColor));
  DrawTextExW(dc, text.data(), static_cast<int>(text.size()), &box,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS, nullptr);
  SetTextColor(dc, oldColour);
  SetBkMode(dc, oldMode);
  style.painted = true;
}

}  // namespace ui::win32
