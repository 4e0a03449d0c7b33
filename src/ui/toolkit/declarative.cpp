#include "ui/toolkit/declarative.h"

#include <utility>

namespace ui {

Layout vbox(Margins margins, int spacing) {
  return Layout{LayoutKind::vbox, margins, spacing, 1, Align::automatic, Align::automatic};
}

Layout hbox(Margins margins, int spacing) {
  return Layout{LayoutKind::hbox, margins, spacing, 1, Align::automatic, Align::automatic};
}

Layout grid(int columns, Margins margins, int spacing) {
  return Layout{LayoutKind::grid, margins, spacing, columns, Align::automatic, Align::automatic};
}

namespace {

Description container(Kind kind, Layout layout, std::vector<Description> children) {
  Description d(kind);
  d.layout = layout;
  d.children = std::move(children);
  return d;
}

std::unique_ptr<Widget> make(const Description& d) {
  switch (d.kind) {
    case Kind::mainWindow:
      return std::make_unique<MainWindow>();
    case Kind::dialog:
      return std::make_unique<Dialog>();
    case Kind::composite:
      return std::make_unique<Composite>();
    case Kind::label:
      return std::make_unique<Label>();
    case Kind::lineEdit:
      return std::make_unique<LineEdit>();
    case Kind::pushButton:
      return std::make_unique<PushButton>();
    case Kind::checkBox:
      return std::make_unique<CheckBox>();
    case Kind::comboBox:
      return std::make_unique<ComboBox>();
    case Kind::tableView:
      return std::make_unique<TableView>();
    case Kind::spacer:
      return std::make_unique<Spacer>(d.stretching, d.spacerSize);
  }
  return nullptr;
}

void findDialogButtons(Dialog& dialog, Widget& w, const Description& d) {
  if (d.kind == Kind::pushButton) {
    if (d.defaultButton) dialog.setDefaultButton(static_cast<PushButton*>(&w));
    if (d.cancelButton) dialog.setCancelButton(static_cast<PushButton*>(&w));
  }
}

std::unique_ptr<Widget> buildTree(const Description& d, Dialog* dialog) {
  std::unique_ptr<Widget> w = make(d);
  w->setName(d.name);
  w->setAutomationId(d.automationId);
  w->setText(d.text);
  w->setToolTip(d.toolTip);
  if (d.textColor) w->setTextColor(*d.textColor);
  if (d.background) w->setBackground(*d.background);
  if (d.font) w->setFont(*d.font);
  w->setMinSize(d.minSize);
  w->setMaxSize(d.maxSize);
  w->setStretchFactor(d.stretch);
  w->setVisible(d.visible);
  if (d.contentsOnFirstShow && w->kind() == Kind::composite) {
    static_cast<Composite*>(w.get())->setContentsOnFirstShow(true);
  }
  w->setEnabled(d.enabled);
  if (d.kind == Kind::dialog) dialog = static_cast<Dialog*>(w.get());

  switch (d.kind) {
    case Kind::mainWindow: {
      auto& window = static_cast<MainWindow&>(*w);
      window.setSize(d.size);
      if (d.closing) window.closing.connect(d.closing);
      break;
    }
    case Kind::dialog:
      static_cast<Dialog&>(*w).setSize(d.size);
      break;
    case Kind::lineEdit: {
      auto& edit = static_cast<LineEdit&>(*w);
      edit.setCueText(d.cueText);
      edit.setPasswordMode(d.password);
      edit.setMaxLength(d.maxLength);
      if (d.textChanged) edit.textChanged.connect(d.textChanged);
      if (d.keyDown) edit.keyDown.connect(d.keyDown);
      break;
    }
    case Kind::pushButton: {
      auto& button = static_cast<PushButton&>(*w);
      if (d.clicked) button.clicked.connect(d.clicked);
      if (dialog != nullptr) findDialogButtons(*dialog, button, d);
      break;
    }
    case Kind::checkBox: {
      auto& box = static_cast<CheckBox&>(*w);
      box.setChecked(d.checked);
      if (d.clicked) box.clicked.connect(d.clicked);
      break;
    }
    case Kind::comboBox: {
      auto& combo = static_cast<ComboBox&>(*w);
      combo.setEditable(d.editable);
      combo.setItems(d.items);
      if (d.currentIndexChanged) combo.currentIndexChanged.connect(d.currentIndexChanged);
      break;
    }
    case Kind::tableView: {
      auto& table = static_cast<TableView&>(*w);
      table.setColumns(d.columns);
      table.setModel(d.model);
      if (d.currentIndexChanged) table.currentIndexChanged.connect(d.currentIndexChanged);
      break;
    }
    default:
      break;
  }

  if (d.kind == Kind::mainWindow || d.kind == Kind::dialog || d.kind == Kind::composite) {
    auto& c = static_cast<Composite&>(*w);
    c.setLayout(d.layout);
    for (const Description& child : d.children) c.addChild(buildTree(child, dialog));
  }
  for (const auto& binder : d.binders) binder(*w);
  return w;
}

}  // namespace

Description mainWindow(std::string title, Layout layout, std::vector<Description> children) {
  Description d = container(Kind::mainWindow, layout, std::move(children));
  d.text = std::move(title);
  return d;
}

Description dialog(std::string title, Layout layout, std::vector<Description> children) {
  Description d = container(Kind::dialog, layout, std::move(children));
  d.text = std::move(title);
  return d;
}

Description composite(Layout layout, std::vector<Description> children) {
  return container(Kind::composite, layout, std::move(children));
}

Description label(std::string text) {
  Description d(Kind::label);
  d.text = std::move(text);
  return d;
}

Description lineEdit() {
  return Description(Kind::lineEdit);
}

Description pushButton(std::string text) {
  Description d(Kind::pushButton);
  d.text = std::move(text);
  return d;
}

Description checkBox(std::string text) {
  Description d(Kind::checkBox);
  d.text = std::move(text);
  return d;
}

Description comboBox() {
  return Description(Kind::comboBox);
}

Description tableView(TableModel* model, std::vector<TableColumn> columns) {
  Description d(Kind::tableView);
  d.model = model;
  d.columns = std::move(columns);
  return d;
}

Description stretch() {
  return Description(Kind::spacer);
}

Description spacer(int size) {
  Description d(Kind::spacer);
  d.stretching = false;
  d.spacerSize = size;
  return d;
}

std::unique_ptr<Widget> build(const Description& description) {
  return buildTree(description, nullptr);
}

std::unique_ptr<MainWindow> buildMainWindow(const Description& description) {
  if (description.kind != Kind::mainWindow) return nullptr;
  return std::unique_ptr<MainWindow>(static_cast<MainWindow*>(build(description).release()));
}

std::unique_ptr<Dialog> buildDialog(const Description& description) {
  if (description.kind != Kind::dialog) return nullptr;
  return std::unique_ptr<Dialog>(static_cast<Dialog*>(build(description).release()));
}

}  // namespace ui
