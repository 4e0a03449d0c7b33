#include "ui/win32/theme.h"

#include <dwmapi.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

#include "ui/toolkit/widgets.h"
#include "ui/win32/dpi.h"
#include "ui/win32/gdi.h"
#include "ui/win32/native.h"
#include "ui/win32/wide.h"

namespace ui::win32 {

namespace {

constexpr UINT_PTR subclassId = 1;

std::unordered_map<HWND, std::unique_ptr<ThemeControl>>& themedWindows() {
  static std::unordered_map<HWND, std::unique_ptr<ThemeControl>> map;
  return map;
}

std::unordered_map<HWND, bool>& selectedButtons() {
  static std::unordered_map<HWND, bool> map;
  return map;
}

std::size_t& brushCount() {
  static std::size_t n = 0;
  return n;
}

HBRUSH makeListBrush(COLORREF colour) {
  HBRUSH b = CreateSolidBrush(colour);
  if (b != nullptr) ++brushCount();
  return b;
}

void deleteListBrush(HBRUSH& b) {
  if (b == nullptr) return;
  DeleteObject(b);
  --brushCount();
  b = nullptr;
}

const SubclassApi*& subclassOverride() {
  static const SubclassApi* api = nullptr;
  return api;
}

const SubclassApi& realSubclassApi() {
  static const SubclassApi real = comctlSubclassApi();
  return real;
}

// What attaching uses (tests may take the functions away). A subclass that was attached runs on
// comctl32's functions.
const SubclassApi& subclassApi() {
  const SubclassApi* o = subclassOverride();
  return o != nullptr ? *o : realSubclassApi();
}

ui::Color toColor(COLORREF c) {
  return ui::Color{GetRValue(c), GetGValue(c), GetBValue(c)};
}

// The keyboard focus ring of buttons and switches is drawn only while focus cues are shown.
bool showsFocusRing(HWND window) {
  if (GetFocus() != window) return false;
  const LRESULT state = SendMessageW(window, WM_QUERYUISTATE, 0, 0);
  return (state & UISF_HIDEFOCUS) == 0;
}

void paintButton(HDC dc, HWND window, RECT r, const std::string& name, COLORREF host, bool hover) {
  const UINT dpi = dpiOf(window);
  const auto s = [dpi](int v) { return scaled(v, dpi); };
  const bool nav = name == "nav";
  const bool primary = name == "primary";
  COLORREF fill = colours::control;
  COLORREF text = colours::text;
  UINT align = DT_CENTER;
  if (nav) {
    fill = host;
    text = colours::muted;
    align = DT_LEFT;
  }
  const bool selected = uiButtonSelected(window);
  if (selected) {
    fill = colours::selectedFill;
    text = colours::accent;
  }
  if (primary) {
    fill = colours::primaryFill;
    text = colours::text;
  }
  if (!IsWindowEnabled(window)) {
    fill = colours::disabledFill;
    text = colours::disabledText;
  } else if ((SendMessageW(window, BM_GETSTATE, 0, 0) & BST_PUSHED) != 0) {
    fill = colours::pressedFill;
  } else if (hover) {
    fill = primary ? colours::primaryHover : colours::hoverFill;
  }
  uiShape(dc, r.left, r.top, r.right, r.bottom, host, 0);
  if (showsFocusRing(window)) {
    uiShape(dc, r.left, r.top, r.right, r.bottom, colours::accent, s(13));
    InflateRect(&r, -1, -1);
  }
  uiShape(dc, r.left, r.top, r.right, r.bottom, fill, s(13));
  if (selected && nav) {
    uiShape(dc, r.left + s(5), r.top + s(9), r.left + s(8), r.bottom - s(9), colours::accent, s(3));
  }
  uiDrawNativeText(dc, window, r.left + s(nav ? 15 : 8), r.top, r.right - s(8), r.bottom,
                   windowText(window), text, align);
}

void paintSwitch(HDC dc, HWND window, RECT r, COLORREF host, bool hover) {
  const UINT dpi = dpiOf(window);
  const auto s = [dpi](int v) { return scaled(v, dpi); };
  const COLORREF text = IsWindowEnabled(window) ? colours::text : colours::muted;
  uiShape(dc, r.left, r.top, r.right, r.bottom, host, 0);
  if (showsFocusRing(window)) {
    uiShape(dc, r.left, r.top, r.right, r.bottom, colours::accent, s(13));
    InflateRect(&r, -1, -1);
  }
  uiShape(dc, r.left, r.top, r.right, r.bottom, hover ? colours::hoverFill : colours::control,
          s(13));
  const int trackRight = r.right - s(9);
  const int trackLeft = trackRight - s(31);
  const int trackHeight = s(17);
  const int centre = (r.top + r.bottom) / 2;
  const int trackTop = centre - trackHeight / 2;
  const int trackBottom = centre + trackHeight / 2 + 1;
  const bool checked = SendMessageW(window, BM_GETCHECK, 0, 0) == BST_CHECKED;
  uiShape(dc, trackLeft, trackTop, trackRight, trackBottom,
          checked ? colours::primaryFill : colours::outline, trackHeight);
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

void paintCombo(HDC dc, HWND window, RECT r, COLORREF host, bool hover) {
  const UINT dpi = dpiOf(window);
  const auto s = [dpi](int v) { return scaled(v, dpi); };
  const COLORREF text = IsWindowEnabled(window) ? colours::text : colours::muted;
  uiShape(dc, r.left, r.top, r.right, r.bottom, host, 0);
  if (GetFocus() == window) {
    uiShape(dc, r.left, r.top, r.right, r.bottom, colours::accent, s(12));
    InflateRect(&r, -1, -1);
  }
  uiShape(dc, r.left, r.top, r.right, r.bottom, hover ? colours::hoverFill : colours::control,
          s(12));
  const int rows = s(4);
  const int centre = (r.top + r.bottom) / 2;
  for (int i = 0; i < rows; ++i) {
    uiShape(dc, r.right - s(15) - s(4) + i, centre + i, r.right - s(15) + s(5) - i, centre + i + 1,
            colours::muted, 0);
  }
  uiDrawNativeText(dc, window, r.left + s(10), r.top, r.right - s(26), r.bottom, comboText(window),
                   text, DT_LEFT);
}

void paintHeader(HDC dc, HWND header, const RECT& r) {
  const UINT dpi = dpiOf(header);
  const auto s = [dpi](int v) { return scaled(v, dpi); };
  uiShape(dc, r.left, r.top, r.right, r.bottom, colours::control, 0);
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
                     colours::muted, DT_LEFT);
  }
}

// A table's cell styler: palette colours, stripes, and the current row painted by hand so the
// list view's own selection colours never show.
class TableColors final : public ui::CellStyler {
 public:
  TableColors(ui::TableView* table, ui::CellStyler* old) : table_(table), old_(old) {}

  ui::CellStyler* old() const noexcept { return old_; }

  void StyleCell(ui::CellStyle& style) override {
    const bool current = style.row >= 0 && style.row == table_->currentIndex();
    style.textColor = toColor(colours::text);
    style.background = toColor(colours::surface);
    if (current) {
      style.background = toColor(colours::selectedFill);
    } else if (style.row % 2 == 1) {
      style.background = toColor(colours::oddRow);
    }
    if (old_ != nullptr) old_->StyleCell(style);
    if (!current || style.column < 0 || table_->model() == nullptr || style.canvas == 0) return;

    HDC dc = reinterpret_cast<HDC>(style.canvas);
    HWND window = handleOf(*table_);
    const UINT dpi = dpiOf(window);
    const RECT cell{style.bounds.x, style.bounds.y, style.bounds.x + style.bounds.width,
                    style.bounds.y + style.bounds.height};
    uiShape(dc, cell.left, cell.top, cell.right, cell.bottom, colorRef(style.background), 0);
    std::wstring text = widen(table_->model()->Value(style.row, style.column));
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

 private:
  ui::TableView* table_;
  ui::CellStyler* old_;
};

// One styler per themed table, kept as long as the table's native side lives.
std::unordered_map<const ui::TableView*, std::unique_ptr<TableColors>>& tableColours() {
  static std::unordered_map<const ui::TableView*, std::unique_ptr<TableColors>> map;
  return map;
}

DwmSetWindowAttributeFn& dwmOverride() {
  static DwmSetWindowAttributeFn fn = nullptr;
  return fn;
}

DwmSetWindowAttributeFn dwmSetWindowAttribute() {
  if (dwmOverride() != nullptr) return dwmOverride();
  static const DwmSetWindowAttributeFn fn = [] {
    HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
    return dwm == nullptr ? nullptr
                          : reinterpret_cast<DwmSetWindowAttributeFn>(reinterpret_cast<void*>(
                                GetProcAddress(dwm, "DwmSetWindowAttribute")));
  }();
  return fn;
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

SubclassApi comctlSubclassApi() {
  HMODULE comctl = GetModuleHandleW(L"comctl32.dll");
  if (comctl == nullptr) comctl = LoadLibraryW(L"comctl32.dll");
  SubclassApi api;
  if (comctl == nullptr) return api;
  const auto find = [comctl](const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(comctl, name));
  };
  api.set = reinterpret_cast<decltype(api.set)>(find("SetWindowSubclass"));
  api.def = reinterpret_cast<decltype(api.def)>(find("DefSubclassProc"));
  api.remove = reinterpret_cast<decltype(api.remove)>(find("RemoveWindowSubclass"));
  return api;
}

void setSubclassApiForTesting(const SubclassApi* api) {
  subclassOverride() = api;
}

void setDwmSetWindowAttributeForTesting(DwmSetWindowAttributeFn fn) {
  dwmOverride() = fn;
}

const ThemeControl* themedControl(HWND window) {
  auto it = themedWindows().find(window);
  return it == themedWindows().end() ? nullptr : it->second.get();
}

std::size_t themedWindowCount() {
  return themedWindows().size();
}

std::size_t liveThemeBrushes() {
  return brushCount();
}

void uiShape(HDC dc, int left, int top, int right, int bottom, COLORREF colour, int corner) {
  Brush brush(CreateSolidBrush(colour));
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

COLORREF uiHostBackground(const ui::Widget& widget) {
  return colorRef(widget.hostBackground(toColor(colours::background)));
}

void uiSetButtonSelected(HWND button, bool selected) {
  if (button == nullptr) return;
  selectedButtons()[button] = selected;
  InvalidateRect(button, nullptr, FALSE);
}

bool uiButtonSelected(HWND button) {
  auto it = selectedButtons().find(button);
  return it != selectedButtons().end() && it->second;
}

void uiForgetWindow(HWND window) {
  selectedButtons().erase(window);
}

bool uiInstallSubclass(HWND window, ThemeControl control) {
  const SubclassApi& api = subclassApi();
  if (window != nullptr && api.set != nullptr && api.def != nullptr && api.remove != nullptr &&
      api.set(window, uiThemeProc, subclassId, 0)) {
    auto& slot = themedWindows()[window];
    if (slot) deleteListBrush(slot->listBrush);  // themed again: the old control goes
    slot = std::make_unique<ThemeControl>(std::move(control));
    return true;
  }
  deleteListBrush(control.listBrush);
  return false;
}

void uiPaintThemedWindow(HWND window, HDC dc, ThemeControl& control) {
  RECT client{};
  if (!GetClientRect(window, &client)) return;
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  if (width <= 0 || height <= 0) return;
  MemoryDC memory(dc);
  Bitmap bitmap(memory ? CreateCompatibleBitmap(dc, width, height) : nullptr);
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

LRESULT CALLBACK uiThemeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                             DWORD_PTR) {
  const SubclassApi& api = realSubclassApi();
  auto it = themedWindows().find(window);
  if (it == themedWindows().end()) return api.def(window, message, wParam, lParam);
  ThemeControl& c = *it->second;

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
        uiShape(reinterpret_cast<HDC>(wParam), r.left, r.top, r.right, r.bottom, colours::surface,
                0);
        return 1;
      }
      if (c.paint) return 1;
      break;
    case WM_NCDESTROY: {
      api.remove(window, uiThemeProc, id);
      HBRUSH brush = c.listBrush;
      themedWindows().erase(it);
      selectedButtons().erase(window);
      deleteListBrush(brush);
      return api.def(window, message, wParam, lParam);
    }
    case WM_CTLCOLORLISTBOX:
      if (c.listBrush != nullptr) {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, colours::text);
        SetBkColor(dc, colours::control);
        return reinterpret_cast<LRESULT>(c.listBrush);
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
      if (c.listView) lParam = static_cast<LPARAM>(colours::surface);
      break;
    case LVM_SETTEXTCOLOR:
      if (c.listView) lParam = static_cast<LPARAM>(colours::text);
      break;
    default:
      break;
  }

  const LRESULT result = api.def(window, message, wParam, lParam);
  // The default processing may have destroyed the window or re-entered this procedure.
  auto after = themedWindows().find(window);
  if (after == themedWindows().end()) return result;
  ThemeControl& now = *after->second;
  if (now.interactive) {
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
        InvalidateRect(window, nullptr, FALSE);
        break;
      default:
        break;
    }
  }
  if (message == WM_WINDOWPOSCHANGED && now.resize) {
    auto resize = now.resize;  // the action may theme or destroy windows
    resize();
  }
  return result;
}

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
  HWND h = handleOf(button);
  if (h == nullptr) return;
  ThemeControl c;
  c.interactive = true;
  c.paint = [h, name = button.name(), host = uiHostBackground(button)](
                HDC dc, const RECT& r, bool hover) { paintButton(dc, h, r, name, host, hover); };
  uiInstallSubclass(h, std::move(c));
}

void uiThemeSwitch(ui::Widget& checkBox) {
  HWND h = handleOf(checkBox);
  if (h == nullptr) return;
  ThemeControl c;
  c.interactive = true;
  c.paint = [h, host = uiHostBackground(checkBox)](HDC dc, const RECT& r, bool hover) {
    paintSwitch(dc, h, r, host, hover);
  };
  uiInstallSubclass(h, std::move(c));
}

void uiThemeInput(ui::Widget& lineEdit) {
  HWND h = handleOf(lineEdit);
  if (h == nullptr) return;
  lineEdit.setBackground(toColor(colours::control));
  lineEdit.setTextColor(toColor(colours::text));
  InvalidateRect(h, nullptr, TRUE);
  SetWindowTheme(h, L"DarkMode_Explorer", nullptr);
  clearExtendedStyle(h, WS_EX_CLIENTEDGE, GWL_EXSTYLE);
  const int margin = scaled(8, dpiOf(h));
  SendMessageW(h, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(margin, margin));
}

void uiThemeCombo(ui::Widget& comboBox) {
  HWND h = handleOf(comboBox);
  if (h == nullptr) return;
  SetWindowTheme(h, L"DarkMode_Explorer", nullptr);
  const auto* combo = dynamic_cast<const ui::ComboBox*>(&comboBox);
  if (combo != nullptr && combo->editable()) return;
  ThemeControl c;
  c.interactive = true;
  c.listBrush = makeListBrush(colours::control);
  c.paint = [h, host = uiHostBackground(comboBox)](HDC dc, const RECT& r, bool hover) {
    paintCombo(dc, h, r, host, hover);
  };
  uiInstallSubclass(h, std::move(c));
}

void uiThemeCard(ui::Widget& card) {
  HWND h = handleOf(card);
  if (h == nullptr) return;
  struct Applied {
    int width = -1, height = -1, corner = -1;
  };
  auto applied = std::make_shared<Applied>();
  auto resize = [h, applied] {
    RECT wr{};
    if (!GetWindowRect(h, &wr)) return;
    const int width = wr.right - wr.left;
    const int height = wr.bottom - wr.top;
    const int corner = scaled(24, dpiOf(h));
    if (width <= 0 || height <= 0) return;
    if (width == applied->width && height == applied->height && corner == applied->corner) return;
    HRGN region = CreateRoundRectRgn(0, 0, width + 1, height + 1, corner, corner);
    if (region == nullptr) return;
    // Remembered first: SetWindowRgn sends WM_WINDOWPOSCHANGED, which runs this again.
    *applied = Applied{width, height, corner};
    if (SetWindowRgn(h, region, TRUE) == 0) {
      DeleteObject(region);  // the window owns it only when it was set
      *applied = Applied{};
    }
  };
  ThemeControl c;
  c.resize = resize;
  uiInstallSubclass(h, std::move(c));
  resize();
}

void uiThemeTable(ui::Widget& tableWidget) {
  auto* table = dynamic_cast<ui::TableView*>(&tableWidget);
  HWND h = handleOf(tableWidget);
  if (table == nullptr || h == nullptr) return;

  auto& map = tableColours();
  auto it = map.find(table);
  if (it == map.end() || table->cellStyler() != it->second.get()) {
    auto colours = std::make_unique<TableColors>(table, table->cellStyler());
    TableColors* raw = colours.get();
    std::unique_ptr<TableColors> previous = std::exchange(map[table], std::move(colours));
    table->setCellStyler(raw);
    (void)previous;  // no longer referenced by the table
  }

  table->setBackground(toColor(colours::surface));
  clearExtendedStyle(h, WS_BORDER, GWL_STYLE);

  for (HWND child = FindWindowExW(h, nullptr, WC_LISTVIEWW, nullptr); child != nullptr;
       child = FindWindowExW(h, child, WC_LISTVIEWW, nullptr)) {
    ThemeControl list;
    list.listView = true;
    uiInstallSubclass(child, std::move(list));
    SetWindowTheme(child, L"DarkMode_Explorer", nullptr);
    SendMessageW(child, LVM_SETBKCOLOR, 0, static_cast<LPARAM>(colours::surface));
    SendMessageW(child, LVM_SETTEXTBKCOLOR, 0, static_cast<LPARAM>(colours::surface));
    SendMessageW(child, LVM_SETTEXTCOLOR, 0, static_cast<LPARAM>(colours::text));
    if (HWND header = reinterpret_cast<HWND>(SendMessageW(child, LVM_GETHEADER, 0, 0));
        header != nullptr) {
      ThemeControl head;
      head.paint = [header](HDC dc, const RECT& r, bool) { paintHeader(dc, header, r); };
      uiInstallSubclass(header, std::move(head));
    }
  }
}

void uiForgetTable(ui::TableView& table) {
  auto& map = tableColours();
  auto it = map.find(&table);
  if (it == map.end()) return;
  if (table.cellStyler() == it->second.get()) table.setCellStyler(it->second->old());
  map.erase(it);
}

}  // namespace ui::win32
