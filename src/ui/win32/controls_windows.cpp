#include "ui/win32/controls.h"

#include <algorithm>
#include <string>

#include "base/win/wide.h"
#include "ui/win32/dpi.h"
#include "ui/win32/native.h"

namespace ui::win32 {

namespace {

// Height of a drop-down list's list part, 96 DPI.
constexpr int comboListHeight = 240;
// Edits show bullets for passwords, as comctl32 v6 does by default.
constexpr wchar_t passwordChar = L'\x25CF';

void wipe(std::wstring& text) {
  SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
  text.clear();
}

}  // namespace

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
  std::wstring text = base::win::widen(edit_.text());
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
                   reinterpret_cast<LPARAM>(base::win::widen(edit_.cueText()).c_str()));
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
  std::string utf8 = base::win::narrow(text);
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
      int line = 16;
      if (const base::win::WindowDC dc = base::win::windowDC(hwnd_)) {
        Selection selectFont(dc.get(), font() != nullptr ? static_cast<HGDIOBJ>(font())
                                                         : GetStockObject(DEFAULT_GUI_FONT));
        TEXTMETRICW tm{};
        if (GetTextMetricsW(dc.get(), &tm)) line = tm.tmHeight;
      }
      const int inset = std::max(0, static_cast<int>((r->bottom - r->top) - line) / 2);
      r->top += inset;
      r->bottom -= inset;
      return true;
    }
    case WM_NCPAINT: {
      result = callOriginal(message, wParam, lParam);
      // The whole window's context, released like one of GetDC.
      const base::win::WindowDC dc(GetWindowDC(hwnd_), base::win::WindowDCTraits{hwnd_});
      if (!dc) return true;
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
      if (above.bottom > above.top) FillRect(dc.get(), &above, brush);
      if (below.bottom > below.top) FillRect(dc.get(), &below, brush);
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
  peer->place();
  return peer;
}

void PushButtonPeer::update(ui::Property property) {
  if (hwnd_ == nullptr) return;
  if (property == ui::Property::selected) {
    // The theme paints the mark.
    InvalidateRect(hwnd_, nullptr, FALSE);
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
    SendMessageW(hwnd_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(base::win::widen(item).c_str()));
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
  const ui::Rect r = deviceBounds();
  // The selection field takes the widget's height; the window also holds the dropped list.
  if (r.height > 6) SendMessageW(hwnd_, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), r.height - 6);
  SetWindowPos(hwnd_, nullptr, r.x, r.y, r.width, r.height + scaled(comboListHeight, dpi()),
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

}  // namespace ui::win32
