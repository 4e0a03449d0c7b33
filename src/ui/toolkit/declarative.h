// Declarative window descriptions: nested values that `build` turns into widgets, assigning each
// widget to the fields it is bound to and connecting its handlers.
//
//   auto d = ui::composite(ui::vbox({24, 16, 24, 16}, 0), {
//       ui::label("FerroWind VPN").color(uiHeading),
//       ui::lineEdit().bind(&password).passwordMode().cue("应用密码").onKeyDown(...),
//   });
//
// Handlers capture what they need (usually the application object, which must then stay at its
// address while the widgets live).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/toolkit/widgets.h"

namespace ui {

class Description {
 public:
  explicit Description(Kind kind) : kind(kind) {}

  Kind kind;
  std::string name;
  std::string automationId;
  std::string text;
  std::string toolTip;
  std::optional<Color> textColor;
  std::optional<Color> background;
  std::optional<Font> font;
  Size minSize;
  Size maxSize;
  Size size;  // windows and dialogs
  int stretch = 1;
  bool visible = true;
  bool enabled = true;
  // Composites: the children's native controls are made when it is first shown
  // (Composite::setContentsOnFirstShow).
  bool contentsOnFirstShow = false;
  // Containers.
  Layout layout;
  std::vector<Description> children;
  // Line edits.
  std::string cueText;
  bool password = false;
  int maxLength = 0;
  // Check boxes.
  bool checked = false;
  // Combo boxes.
  bool editable = false;
  std::vector<std::string> items;
  // Table views.
  std::vector<TableColumn> columns;
  TableModel* model = nullptr;
  // Spacers.
  bool stretching = true;
  int spacerSize = 0;
  // Push buttons inside a dialog: Enter / Esc press them.
  bool defaultButton = false;
  bool cancelButton = false;
  // Called with the built widget (after its children), in order.
  std::vector<std::function<void(Widget&)>> binders;
  std::function<void()> clicked;
  std::function<void()> textChanged;
  std::function<void()> currentIndexChanged;
  std::function<void(int)> keyDown;
  std::function<void(bool&, int)> closing;

  Description& named(std::string n) {
    name = std::move(n);
    return *this;
  }
  // The widget's automation id (Widget::automationId).
  Description& id(std::string i) {
    automationId = std::move(i);
    return *this;
  }
  Description& color(Color c) {
    textColor = c;
    return *this;
  }
  Description& backgroundColor(Color c) {
    background = c;
    return *this;
  }
  Description& withFont(Font f) {
    font = std::move(f);
    return *this;
  }
  Description& minimum(Size s) {
    minSize = s;
    return *this;
  }
  Description& maximum(Size s) {
    maxSize = s;
    return *this;
  }
  Description& stretchFactor(int f) {
    stretch = f;
    return *this;
  }
  Description& hidden() {
    visible = false;
    return *this;
  }
  Description& onFirstShow() {
    contentsOnFirstShow = true;
    return *this;
  }
  Description& disabled() {
    enabled = false;
    return *this;
  }
  Description& tip(std::string t) {
    toolTip = std::move(t);
    return *this;
  }
  Description& cue(std::string t) {
    cueText = std::move(t);
    return *this;
  }
  Description& passwordMode() {
    password = true;
    return *this;
  }
  Description& limit(int units) {
    maxLength = units;
    return *this;
  }
  Description& isChecked(bool on = true) {
    checked = on;
    return *this;
  }
  Description& withItems(std::vector<std::string> list) {
    items = std::move(list);
    return *this;
  }
  Description& align(Align horizontal, Align vertical) {
    layout.horizontal = horizontal;
    layout.vertical = vertical;
    return *this;
  }
  Description& asDefault() {
    defaultButton = true;
    return *this;
  }
  Description& asCancel() {
    cancelButton = true;
    return *this;
  }

  // Assigns the built widget to `*slot`; W must be the widget's class (or a base of it).
  template <class W>
  Description& bind(W** slot) {
    binders.push_back([slot](Widget& w) { *slot = static_cast<W*>(&w); });
    return *this;
  }
  Description& onCreated(std::function<void(Widget&)> fn) {
    binders.push_back(std::move(fn));
    return *this;
  }
  Description& onClicked(std::function<void()> fn) {
    clicked = std::move(fn);
    return *this;
  }
  Description& onTextChanged(std::function<void()> fn) {
    textChanged = std::move(fn);
    return *this;
  }
  Description& onCurrentIndexChanged(std::function<void()> fn) {
    currentIndexChanged = std::move(fn);
    return *this;
  }
  Description& onKeyDown(std::function<void(int)> fn) {
    keyDown = std::move(fn);
    return *this;
  }
  Description& onClosing(std::function<void(bool&, int)> fn) {
    closing = std::move(fn);
    return *this;
  }
};

// Layouts.
Layout vbox(Margins margins = {}, int spacing = 0);
Layout hbox(Margins margins = {}, int spacing = 0);
Layout grid(int columns, Margins margins = {}, int spacing = 0);

// Descriptions.
Description mainWindow(std::string title, Layout layout, std::vector<Description> children);
Description dialog(std::string title, Layout layout, std::vector<Description> children);
Description composite(Layout layout, std::vector<Description> children);
Description label(std::string text);
Description lineEdit();
Description pushButton(std::string text);
Description checkBox(std::string text);
Description comboBox();
Description tableView(TableModel* model, std::vector<TableColumn> columns);
// A stretching spacer, and a fixed one of `size` pixels along its box.
Description stretch();
Description spacer(int size);

// The widget tree of a description (detached: no peers yet).
std::unique_ptr<Widget> build(const Description& description);
// The same for a main window or a dialog description (null for another kind).
std::unique_ptr<MainWindow> buildMainWindow(const Description& description);
std::unique_ptr<Dialog> buildDialog(const Description& description);

}  // namespace ui
