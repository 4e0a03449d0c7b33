// The keyboard on the real window under Wine: the focus where each view change puts it, Tab and
// Shift+Tab through the visible controls in reading order, Enter in the password field, and
// Enter and Esc in the import dialog with the focus back where it was after it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_env.h"
#include "base/win/wide.h"
#include "support/ports/legacy_vault.h"
#include "ui/win32/backend.h"
#include "ui/win32/native.h"
#include "ui/win32/win.h"

namespace apptest {
namespace {

using ui::win32::handleOf;

void collect(ui::Widget& w, std::vector<ui::Widget*>& out) {
  out.push_back(&w);
  if (w.kind() == ui::Kind::composite || w.kind() == ui::Kind::mainWindow) {
    for (auto& child : static_cast<ui::Composite&>(w).children()) collect(*child, out);
  }
}

// The controls a user reaches with Tab, in reading order (the order of the description).
std::vector<ui::Widget*> tabStops(ui::Widget& root) {
  std::vector<ui::Widget*> all;
  collect(root, all);
  std::vector<ui::Widget*> stops;
  for (ui::Widget* w : all) {
    switch (w->kind()) {
      case ui::Kind::lineEdit:
      case ui::Kind::pushButton:
      case ui::Kind::checkBox:
      case ui::Kind::comboBox:
      case ui::Kind::tableView:
        if (w->effectivelyVisible() && w->effectivelyEnabled()) stops.push_back(w);
        break;
      default:
        break;
    }
  }
  return stops;
}

// Whether the keyboard focus is in the widget's native control (a table's list is inside it).
bool hasFocus(const ui::Widget& w) {
  HWND h = handleOf(w);
  HWND focus = GetFocus();
  return h != nullptr && (focus == h || IsChild(h, focus));
}

std::string focusName() {
  wchar_t cls[64] = {};
  wchar_t text[128] = {};
  GetClassNameW(GetFocus(), cls, 64);
  GetWindowTextW(GetFocus(), text, 128);
  return base::win::narrow(cls) + " \"" + base::win::narrow(text) + "\"";
}

class Keyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (Xvfb)";
    env.windowBackend = &win;
  }
  void start() {
    env.start();
    ASSERT_NE(env.started.app, nullptr);
    win.pumpMessages();
  }
  app::appUI& ui() { return env.ui(); }
  // A key as the user presses it on the focused control, with Shift held or not.
  void press(UINT key, bool shift = false) {
    BYTE state[256] = {};
    GetKeyboardState(state);
    state[VK_SHIFT] = shift ? 0x80 : 0;
    SetKeyboardState(state);
    PostMessageW(GetFocus(), WM_KEYDOWN, key, 0);
    win.pumpMessages();
    state[VK_SHIFT] = 0;
    SetKeyboardState(state);
  }
  void typeInto(ui::LineEdit& edit, const std::string& text) {
    SetWindowTextW(handleOf(edit), base::win::widen(text).c_str());
    win.pumpMessages();
  }
  // Runs the window's messages until `done` holds (bounded, so a fault fails).
  bool pumpUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + supervisortest::syncLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
      win.pumpMessages();
    }
    return true;
  }
  // Tab through every stop from the first and back round; Shift+Tab goes back one.
  void tabsInReadingOrder() {
    const std::vector<ui::Widget*> stops = tabStops(*ui().window);
    ASSERT_GE(stops.size(), 2u);
    stops[0]->setFocus();
    win.pumpMessages();
    ASSERT_TRUE(hasFocus(*stops[0])) << focusName();
    for (std::size_t i = 1; i <= stops.size(); ++i) {
      press(VK_TAB);
      const ui::Widget& expected = *stops[i % stops.size()];
      EXPECT_TRUE(hasFocus(expected))
          << "Tab " << i << ": expected \"" << expected.text() << "\", focus on " << focusName();
    }
    press(VK_TAB, true);
    EXPECT_TRUE(hasFocus(*stops.back())) << "Shift+Tab: focus on " << focusName();
  }

  ui::win32::Win32Backend win;
  AppEnv env;
};

TEST_F(Keyboard, TheLockedViewTakesThePasswordAndEnter) {
  start();
  EXPECT_TRUE(hasFocus(*ui().password)) << focusName();
  tabsInReadingOrder();

  ui().password->setFocus();
  typeInto(*ui().password, "wrong");
  env.unlock.answer = profile::errors::wrongPassword;
  press(VK_RETURN);
  ASSERT_TRUE(pumpUntil([&] { return !ui().checking && env.unlock.passwords().size() == 1; }));
  EXPECT_EQ(ui().lockMessage->text(), "应用密码有误");
  EXPECT_TRUE(hasFocus(*ui().password)) << focusName();

  typeInto(*ui().password, "right");
  env.unlock.answer = {};
  press(VK_RETURN);
  ASSERT_TRUE(pumpUntil([&] { return ui().unlocked; }));
  EXPECT_EQ(env.unlock.passwords(), (std::vector<std::string>{"wrong", "right"}));
  // A fresh machine opens on the configurations page with the focus in the link field.
  EXPECT_EQ(ui().dashboard.tabs.current, 2);
  EXPECT_TRUE(hasFocus(*ui().linkEdit)) << focusName();
  tabsInReadingOrder();

  ui().lock->setFocus();
  press(VK_SPACE);
  PostMessageW(GetFocus(), WM_KEYUP, VK_SPACE, 0);
  win.pumpMessages();
  ASSERT_FALSE(ui().unlocked);
  EXPECT_TRUE(hasFocus(*ui().password)) << focusName();
}

TEST_F(Keyboard, TheImportDialogTakesEnterAndEscAndGivesTheFocusBack) {
  ASSERT_FALSE(platform::systemPorts().files->createDirectories(env.root()));
  const std::vector<std::uint8_t> vault =
      testsupport::makeLegacyVault(serviceLink("legacy"), "old password");
  testsupport::writeFileBytes(env.file("subscription.bin"),
                              std::string(vault.begin(), vault.end()));
  start();
  typeInto(*ui().password, "right");
  press(VK_RETURN);
  ASSERT_TRUE(pumpUntil([&] { return ui().unlocked; }));
  ui().dashboard.profileStoreAvailable = true;
  ui().refresh();
  ASSERT_TRUE(ui().migrate->effectivelyVisible());
  ui().migrate->setFocus();
  win.pumpMessages();

  std::string focusAtOpen, labelAfterEnter, fieldAfterEnter;
  bool focusAfterEnter = false;
  HWND dialogWindow = nullptr;
  ui().window->post([&] {
    HWND field = GetFocus();
    dialogWindow = GetAncestor(field, GA_ROOT);
    wchar_t cls[64] = {};
    GetClassNameW(field, cls, 64);
    focusAtOpen = base::win::narrow(cls);
    SetWindowTextW(field, L"not it");
    PostMessageW(field, WM_KEYDOWN, VK_RETURN, 0);
    ui().window->post([&, field] {
      wchar_t text[256] = {};
      GetWindowTextW(field, text, 256);
      fieldAfterEnter = base::win::narrow(text);
      focusAfterEnter = GetFocus() == field;
      // The prompt is the dialog's first label.
      HWND label = FindWindowExW(GetParent(field), nullptr, L"Static", nullptr);
      GetWindowTextW(label, text, 256);
      labelAfterEnter = base::win::narrow(text);
      PostMessageW(field, WM_KEYDOWN, VK_ESCAPE, 0);
    });
  });
  ui().migrate->click();
  EXPECT_EQ(focusAtOpen, "Edit");
  EXPECT_EQ(labelAfterEnter, "旧设备密码有误，或旧订阅已无法导入。");
  EXPECT_EQ(fieldAfterEnter, "");
  EXPECT_TRUE(focusAfterEnter);
  EXPECT_NE(dialogWindow, handleOf(*ui().window));
  win.pumpMessages();
  EXPECT_TRUE(hasFocus(*ui().migrate)) << focusName();
}

}  // namespace
}  // namespace apptest
