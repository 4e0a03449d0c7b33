// The win32 peers' common part: one native window per widget, kept in step with the widget's
// state, with the one window subclass of the backend. Internal to the backend.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "ui/toolkit/backend.h"
#include "ui/toolkit/widgets.h"
#include "ui/win32/backend.h"
#include "ui/win32/gdi.h"
#include "ui/win32/theme.h"
#include "ui/win32/win.h"

namespace ui::win32 {

// Window messages of the backend.
inline constexpr UINT wakeMessage = WM_APP + 1;       // run the dispatcher's queue
inline constexpr UINT notifyMessage = WM_APP + 2;     // notify icon callbacks
inline constexpr UINT selectionMessage = WM_APP + 3;  // a table re-reads its selection
inline constexpr UINT limitsMessage = WM_APP + 4;     // a main window applies new size limits
// The class of every container window: composites, main windows, dialogs, table frames.
inline constexpr wchar_t containerClass[] = L"FerroWindWindow";

// The fonts of one backend, one per description and DPI, kept until the backend goes: a window
// uses a handful, and text measuring asks for them all the time (making a font is slow).
class FontCache {
 public:
  std::shared_ptr<base::win::Font> get(const ui::Font& font, UINT dpi);

 private:
  std::map<std::tuple<std::string, int, bool, UINT>, std::shared_ptr<base::win::Font>> fonts_;
};

class WindowPeer : public ui::Peer {
 public:
  WindowPeer(Win32Backend& backend, ui::Widget& widget);
  ~WindowPeer() override;
  WindowPeer(const WindowPeer&) = delete;
  WindowPeer& operator=(const WindowPeer&) = delete;

  HWND hwnd() const noexcept { return hwnd_; }
  ui::Widget& widget() const noexcept { return widget_; }
  Win32Backend& backend() const noexcept { return backend_; }
  // The theme's state of this peer's windows.
  ThemeState& theme() noexcept { return theme_; }

  void update(ui::Property property) override;
  void setFocus() override;

  // From the parent's window procedure.
  virtual void command(WORD code) { (void)code; }
  virtual bool notify(NMHDR& header, LRESULT& result) {
    (void)header;
    (void)result;
    return false;
  }
  // WM_CTLCOLOR* for this control: sets the context's colours and returns the brush.
  virtual HBRUSH controlColours(HDC dc);
  // Messages of a standard control's own window procedure; true when done.
  virtual bool controlMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

  // Positions the native window at the widget's bounds, scaled to the window's DPI.
  virtual void place();
  // The widget's bounds in device pixels of the parent's client area.
  ui::Rect deviceBounds() const;
  // Selects the widget's effective font (again, e.g. after a DPI change).
  virtual void applyFont();
  // Brush of this widget's own background; null when it sets none.
  HBRUSH backgroundBrush() const noexcept { return background_.get(); }
  // The brush that shows behind this widget: its own, else the nearest ancestor's.
  HBRUSH hostBrush() const;
  UINT dpi() const;

  // The native window is going away (WM_NCDESTROY).
  virtual void nativeDestroyed();
  // Adds, changes or removes the widget's tooltip.
  void applyToolTip();

  // The subclass of the backend, with this peer as its reference data, on `window` (its own,
  // or one it made); false where comctl32 refuses it.
  bool attachSubclass(HWND window, const SubclassApi& api);
  // The peer whose subclass `window` has; null for other windows.
  static WindowPeer* subclassedPeer(HWND window);
  // A message of a subclassed window, after the theme: the peer's own handling of its
  // control, then the window's own procedure.
  LRESULT passOn(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  // Makes the native window; `parent` null for top-level windows. With `showVisible` a visible
  // widget's window is made visible at once.
  base::Error createWindow(DWORD exStyle, const wchar_t* className, DWORD style, HWND parent,
                           const wchar_t* text = nullptr, bool showVisible = true);
  // The standard control's own window procedure.
  LRESULT callOriginal(UINT message, WPARAM wParam, LPARAM lParam);
  // Routes the standard control's messages through controlMessage.
  void subclassControl();
  void refreshBackgroundBrush();
  HFONT font() const noexcept { return font_ ? font_->get() : nullptr; }

  Win32Backend& backend_;
  ui::Widget& widget_;
  HWND hwnd_ = nullptr;
  // While the peer pushes state into its control, notifications are not user input.
  int pushing_ = 0;

 private:
  static LRESULT CALLBACK subclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                       UINT_PTR subclassId, DWORD_PTR refData);
  HWND toolTip_ = nullptr;  // the tooltip control that has this window as a tool
  std::shared_ptr<base::win::Font> font_;
  base::win::Brush background_;
  ThemeState theme_;
};

// Composites, main windows, dialogs and table frames share one window class and procedure.
class ContainerPeer : public WindowPeer {
 public:
  using WindowPeer::WindowPeer;
  static base::Result<std::unique_ptr<ContainerPeer>> make(Win32Backend& backend,
                                                           ui::Widget& widget);
  // The class's window procedure, for every container kind.
  static LRESULT CALLBACK containerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  virtual LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
};

// Helpers the peers share.
// The next child-window id.
int nextControlId();
// Logical (96 DPI) from device pixels.
int logical(int pixels, UINT dpi);
// The win32 peer of a widget; null when it has none.
WindowPeer* winPeer(const ui::Widget& widget);
// The system's text colour, for controls that set none.
inline COLORREF systemText() {
  return GetSysColor(COLOR_WINDOWTEXT);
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

}  // namespace ui::win32
