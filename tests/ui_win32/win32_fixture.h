// Helpers of the win32 backend tests: a display check, a small widget tree with one control of
// every kind, and painting a control into a bitmap to read its pixels back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/palette.h"
#include "base/win/scoped.h"
#include "ui/toolkit/widgets.h"
#include "ui/win32/backend.h"
#include "ui/win32/dpi.h"
#include "ui/win32/native.h"
#include "ui/win32/win.h"

namespace ui::win32::testing {

// Wine creates windows only with an X display (DISPLAY set, e.g. Xvfb).
inline bool haveDisplay() {
  // A popup without WS_VISIBLE, so the probe never appears on the screen.
  HWND probe =
      CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

// GTEST_SKIP returns from the function it stands in, so this must be used directly in a test body
// or SetUp; in a helper it would leave only the helper. The full namespace path lets it work from
// any namespace.
#define FW_REQUIRE_DISPLAY()                                                         \
  do {                                                                               \
    if (!::ui::win32::testing::haveDisplay()) {                                      \
      GTEST_SKIP() << "no display: Wine makes windows only with DISPLAY set (Xvfb)"; \
    }                                                                                \
  } while (0)

// A model of texts for the tables.
class Rows final : public ui::TableModel {
 public:
  // Tests write here directly. Rows may differ in length, and Value fills the gap.
  std::vector<std::vector<std::string>> rows;
  int RowCount() const override { return static_cast<int>(rows.size()); }
  // A cell outside the data is an empty text and not an error: the gallery's row 1 has two texts,
  // so its column 2 reads as "".
  std::string Value(int row, int column) const override {
    if (row < 0 || row >= RowCount() || column < 0) return {};
    const auto& r = rows[static_cast<std::size_t>(row)];
    return column < static_cast<int>(r.size()) ? r[static_cast<std::size_t>(column)]
                                               : std::string();
  }
  // Needed after rows was changed in place, because the model doesn't notice such a change by
  // itself.
  void reset() { publishRowsReset(); }
};

inline constexpr ui::Color background = ui::Color::hex(0x0F141E);
inline constexpr ui::Color surface = ui::Color::hex(0x18212F);

// One window with a card holding a control of every kind.
struct Gallery {
  // Declared before the window, so it is destroyed after the table that was given its address.
  Rows rows;
  std::unique_ptr<ui::MainWindow> window = std::make_unique<ui::MainWindow>();
  // The widget pointers here and below don't own anything. The window's tree does, so they dangle
  // once window is reset.
  ui::Composite* card = nullptr;
  ui::PushButton* standard = nullptr;
  ui::PushButton* nav = nullptr;
  ui::PushButton* primary = nullptr;
  ui::PushButton* subnav = nullptr;
  ui::CheckBox* check = nullptr;
  ui::LineEdit* edit = nullptr;
  ui::LineEdit* password = nullptr;
  ui::ComboBox* combo = nullptr;
  ui::ComboBox* editableCombo = nullptr;
  ui::TableView* table = nullptr;
  ui::Label* label = nullptr;

  // Builds only the widget tree; the native windows come into being in create. The tests rely on
  // the 34 unit height and on the texts and sizes set here.
  Gallery() {
    window->setText("FerroWind test gallery");
    window->setSize({640, 720});
    window->setBackground(background);
    window->setFont({"Microsoft YaHei UI", 10, false});
    window->setLayout({ui::LayoutKind::vbox, {10, 10, 10, 10}, 8});
    card = window->add(std::make_unique<ui::Composite>());
    card->setName("card");
    card->setBackground(surface);
    card->setLayout({ui::LayoutKind::vbox, {12, 12, 12, 12}, 6});
    // Minimum and maximum size are equal, which pins the button to 160 by 34 whatever its text, so
    // the pixel samples stay put.
    const auto button = [this](std::string text, std::string name) {
      auto* b = card->add(std::make_unique<ui::PushButton>());
      b->setText(std::move(text));
      b->setName(std::move(name));
      b->setMinSize({160, 34});
      b->setMaxSize({160, 34});
      return b;
    };
    standard = button("标准", "");
    nav = button("导航", "nav");
    primary = button("连接", "primary");
    subnav = button("规则", "subnav");
    check = card->add(std::make_unique<ui::CheckBox>());
    check->setText("系统代理");
    check->setMinSize({200, 34});
    check->setMaxSize({200, 34});
    label = card->add(std::make_unique<ui::Label>());
    label->setText("A & B 标签");
    edit = card->add(std::make_unique<ui::LineEdit>());
    edit->setCueText("筛选日志");
    edit->setMaxLength(64);
    edit->setMinSize({200, 34});
    password = card->add(std::make_unique<ui::LineEdit>());
    password->setPasswordMode(true);
    password->setMinSize({200, 34});
    combo = card->add(std::make_unique<ui::ComboBox>());
    combo->setItems({"香港 01", "日本 02", "美国 03"});
    combo->setMinSize({200, 34});
    combo->setMaxSize({200, 34});
    editableCombo = card->add(std::make_unique<ui::ComboBox>());
    editableCombo->setEditable(true);
    editableCombo->setMinSize({200, 34});
    editableCombo->setMaxSize({200, 34});
    rows.rows = {
        {"自动选择", "香港 01", "35 ms"}, {"流媒体", "日本 02"}, {"a", "b", "c"}, {"d", "e", "f"}};
    table = card->add(std::make_unique<ui::TableView>());
    table->setColumns({{"分组", 120}, {"当前线路", 140}, {"延迟", 80}});
    // The table gets the address of this object's own rows, so a Gallery must stay where it was
    // constructed.
    table->setModel(&rows);
    table->setMinSize({400, 140});
  }

  // Stops at the first error and leaves the window unthemed then. Theming follows creation because
  // it works on native handles; pass false for themed to see the plain controls.
  base::Error create(Win32Backend& backend, bool themed = true) {
    if (base::Error err = window->create(backend)) return err;
    if (themed) backend.applyTheme(*window, app::uiPalette);
    // Lets messages posted during creation and theming arrive before a test looks at the controls.
    backend.pumpMessages();
    return {};
  }
};

// A 32-bit top-down bitmap selected into a memory context.
class Canvas {
 public:
  // The sizes must be positive, because the pixel pointer is used without a check.
  Canvas(int width, int height) : width_(width), height_(height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    // A negative height makes the bitmap top-down, so row 0 is the top one and at() can index with
    // y * width + x. Rows of 32-bit pixels need no padding.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    dc_.reset(CreateCompatibleDC(nullptr));
    bitmap_.reset(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    pixels_ = static_cast<std::uint32_t*>(bits);
    // The context's first bitmap is kept, because it must be selected again before ours can be
    // deleted.
    old_ = SelectObject(dc_.get(), bitmap_.get());
    for (int i = 0; i < width * height; ++i) pixels_[i] = 0x00FF00FF;  // magenta: unpainted
  }
  // Runs before the members are destroyed, so the bitmap is no longer selected when its owner
  // deletes it.
  ~Canvas() { SelectObject(dc_.get(), old_); }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  HDC dc() const noexcept { return dc_.get(); }
  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  // Has no range check, so x and y must lie inside the bitmap.
  COLORREF at(int x, int y) const {
    // GDI may still hold drawing calls in a batch; without the flush the memory could show the
    // state before them.
    GdiFlush();
    const std::uint32_t p = pixels_[static_cast<std::size_t>(y) * width_ + x];
    // The bitmap stores red in the high byte and a COLORREF stores it in the low one, so the parts
    // are swapped: 0x0018212F becomes RGB(0x18, 0x21, 0x2F).
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
  }

 private:
  int width_;
  int height_;
  base::win::MemoryDC dc_;
  base::win::Bitmap bitmap_;
  HGDIOBJ old_ = nullptr;
  std::uint32_t* pixels_ = nullptr;
};

// Paints the window's client area through WM_PRINTCLIENT.
inline std::unique_ptr<Canvas> paintClient(HWND window) {
  RECT r{};
  GetClientRect(window, &r);
  // A client rectangle starts at 0, 0, so right and bottom are its width and height.
  auto canvas = std::make_unique<Canvas>(r.right, r.bottom);
  // The message is handled before SendMessageW returns, and it paints into our context, so it
  // doesn't matter whether the window is covered on the screen.
  SendMessageW(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(canvas->dc()), PRF_CLIENT);
  return canvas;
}

// The monitor under a 96-DPI window changes to `dpi`: the DPI reads as `dpi` from now on and
// the window gets WM_DPICHANGED with the rectangle Windows would suggest (scaled from 96).
inline void changeMonitorDpi(HWND window, UINT dpi) {
  RECT r{};
  GetWindowRect(window, &r);
  // Set before the message, so the handler already reads the new DPI.
  setDpiForTesting(dpi);
  // The top left corner stays and the size grows: 640 wide at 96 DPI becomes 960 at 144.
  RECT suggested{r.left, r.top, r.left + MulDiv(r.right - r.left, static_cast<int>(dpi), 96),
                 r.top + MulDiv(r.bottom - r.top, static_cast<int>(dpi), 96)};
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

// Turns colours into text so that a failed comparison prints readable values such as #18212F.
inline std::string hex(COLORREF c) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "#%02X%02X%02X", GetRValue(c), GetGValue(c), GetBValue(c));
  return buffer;
}

}  // namespace ui::win32::testing
