#include "ui/toolkit/widgets.h"

#include <algorithm>
#include <utility>

#include "base/secret.h"
#include "ui/toolkit/backend.h"
#include "ui/toolkit/layout.h"

namespace ui {

Font defaultFont() {
  return Font{"Segoe UI", 9, false};
}

namespace {

// Properties after which the layout may place things differently.
bool movesLayout(Kind kind, Property property) {
  switch (property) {
    case Property::visible:
    case Property::font:
    case Property::minSize:
    case Property::maxSize:
      return true;
    case Property::text:
      return kind == Kind::label || kind == Kind::pushButton || kind == Kind::checkBox;
    case Property::items:
      return kind == Kind::comboBox;
    case Property::columns:
      return kind == Kind::tableView;
    default:
      return false;
  }
}

}  // namespace

// ---- Widget ---------------------------------------------------------------------------------

Widget::Widget(Kind kind) : kind_(kind) {}

Widget::~Widget() = default;

Widget* Widget::topLevel() noexcept {
  Widget* w = this;
  while (w->parent_ != nullptr) w = w->parent_;
  return (w->kind_ == Kind::mainWindow || w->kind_ == Kind::dialog) ? w : nullptr;
}

MainWindow* Widget::mainWindow() noexcept {
  Widget* top = topLevel();
  if (top == nullptr) return nullptr;
  if (top->kind_ == Kind::mainWindow) return static_cast<MainWindow*>(top);
  return static_cast<Dialog*>(top)->owner();
}

Backend* Widget::backend() noexcept {
  Widget* top = topLevel();
  if (top == nullptr) return nullptr;
  if (top->kind_ == Kind::mainWindow) return static_cast<MainWindow*>(top)->backend();
  return static_cast<Dialog*>(top)->backend();
}

void Widget::setName(std::string name) {
  if (name == name_) return;
  name_ = std::move(name);
  changed(Property::name);
}

void Widget::setText(std::string text) {
  storeText(std::move(text), false, true);
}

bool Widget::storeText(std::string&& text, bool wipeOld, bool push) {
  if (text == text_) {
    if (wipeOld) base::wipeAndClear(text);
    return false;
  }
  if (wipeOld) base::wipeAndClear(text_);
  text_ = std::move(text);
  if (push) {
    changed(Property::text);
  } else if (movesLayout(kind_, Property::text)) {
    requestLayout();
  }
  return true;
}

void Widget::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  changed(Property::enabled);
}

bool Widget::effectivelyEnabled() const noexcept {
  for (const Widget* w = this; w != nullptr; w = w->parent_) {
    if (!w->enabled_) return false;
  }
  return true;
}

void Widget::setVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  changed(Property::visible);
}

bool Widget::effectivelyVisible() const noexcept {
  for (const Widget* w = this; w != nullptr; w = w->parent_) {
    if (!w->visible_) return false;
  }
  return true;
}

void Widget::setFont(Font font) {
  if (font_ == font) return;
  font_ = std::move(font);
  changed(Property::font);
}

Font Widget::effectiveFont() const {
  for (const Widget* w = this; w != nullptr; w = w->parent_) {
    if (w->font_) return *w->font_;
  }
  return defaultFont();
}

void Widget::setTextColor(Color color) {
  if (textColor_ == color) return;
  textColor_ = color;
  changed(Property::textColor);
}

void Widget::setBackground(Color color) {
  if (background_ == color) return;
  background_ = color;
  changed(Property::background);
}

Color Widget::hostBackground(Color fallback) const {
  for (const Widget* w = parent_; w != nullptr; w = w->parent_) {
    if (w->background_) return *w->background_;
  }
  return fallback;
}

void Widget::setToolTip(std::string text) {
  if (text == toolTip_) return;
  toolTip_ = std::move(text);
  changed(Property::toolTip);
}

void Widget::setMinSize(Size size) {
  if (size == minSize_) return;
  minSize_ = size;
  changed(Property::minSize);
}

void Widget::setMaxSize(Size size) {
  if (size == maxSize_) return;
  maxSize_ = size;
  changed(Property::maxSize);
}

void Widget::setStretchFactor(int factor) {
  factor = std::max(factor, 0);
  if (factor == stretch_) return;
  stretch_ = factor;
  requestLayout();
}

void Widget::setBounds(Rect bounds) {
  if (bounds == bounds_) return;
  bounds_ = bounds;
  if (peer_) peer_->update(Property::bounds);
}

void Widget::setFocus() {
  // A control of a page that was just shown gets its native side now.
  if (!peer_) {
    if (MainWindow* window = mainWindow(); window != nullptr && window->contentsPending_) {
      window->createShownContents();
    }
  }
  if (peer_) peer_->setFocus();
}

void Widget::attachPeer(std::unique_ptr<Peer> peer) {
  peer_ = std::move(peer);
}

std::unique_ptr<Peer> Widget::detachPeer() noexcept {
  return std::move(peer_);
}

void Widget::changed(Property property) {
  // Pages shown for the first time get the native side of their contents before anything is
  // painted: when the handler that showed them is done.
  if (property == Property::visible && visible_ && peer_) {
    if (Widget* top = topLevel(); top != nullptr && top->kind_ == Kind::mainWindow) {
      auto* window = static_cast<MainWindow*>(top);
      if (!window->contentsPending_ && window->backend_ != nullptr &&
          window->backend_->defersHiddenContents()) {
        window->contentsPending_ = true;
        window->post([window] { window->createShownContents(); });
      }
    }
  }
  if (peer_) peer_->update(property);
  if (!movesLayout(kind_, property)) return;
  // Nothing on screen moves for a widget that is not shown; showing it lays out again.
  bool shown = property == Property::visible ? parent_ == nullptr || parent_->effectivelyVisible()
                                             : effectivelyVisible();
  if (!shown) return;
  // New content that asks for the same sizes moves nothing either (the dashboard rewrites its
  // labels every 1.8 s).
  if ((property == Property::text || property == Property::items ||
       property == Property::columns) &&
      parent_ != nullptr && topLevel() != nullptr && laidOut_) {
    LayoutInfo info = measure(*this, parent_->layout().kind);
    if (info.hint == layoutHint_ && info.min == layoutMin_) return;
  }
  requestLayout();
}

void Widget::setLayoutSizes(Size min, Size hint) noexcept {
  layoutMin_ = min;
  layoutHint_ = hint;
  laidOut_ = true;
}

void Widget::requestLayout() {
  Widget* top = topLevel();
  if (top == nullptr) return;
  if (top->kind_ == Kind::mainWindow) {
    auto* w = static_cast<MainWindow*>(top);
    if (w->created()) w->relayout();
  } else {
    auto* d = static_cast<Dialog*>(top);
    if (d->backend() != nullptr) d->relayout();
  }
}

// ---- Composite ------------------------------------------------------------------------------

Composite::~Composite() {
  // Children go first, so their peers are destroyed before the parent's.
  while (!children_.empty()) children_.pop_back();
}

void Composite::setLayout(Layout layout) {
  layout_ = layout;
  requestLayout();
}

void Composite::addChild(std::unique_ptr<Widget> child) {
  if (!child) return;
  child->parent_ = this;
  children_.push_back(std::move(child));
}

// ---- LineEdit -------------------------------------------------------------------------------

LineEdit::~LineEdit() {
  if (password_) base::wipeAndClear(textStorage());
}

void LineEdit::setText(std::string text) {
  replaceText(std::move(text), true);
}

void LineEdit::userSetText(std::string text) {
  replaceText(std::move(text), false);
}

void LineEdit::replaceText(std::string text, bool push) {
  if (storeText(std::move(text), password_, push)) textChanged.emit();
}

void LineEdit::userKeyDown(int virtualKey) {
  keyDown.emit(virtualKey);
}

void LineEdit::setCueText(std::string text) {
  if (text == cueText_) return;
  cueText_ = std::move(text);
  changed(Property::cueText);
}

void LineEdit::setPasswordMode(bool on) {
  if (on == password_) return;
  password_ = on;
  changed(Property::passwordMode);
}

void LineEdit::setMaxLength(int units) {
  units = std::max(units, 0);
  if (units == maxLength_) return;
  maxLength_ = units;
  changed(Property::maxLength);
}

// ---- PushButton, CheckBox -------------------------------------------------------------------

void PushButton::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  changed(Property::selected);
}

void CheckBox::setChecked(bool checked) {
  if (checked == checked_) return;
  checked_ = checked;
  changed(Property::checked);
}

void CheckBox::userClick(bool nowChecked) {
  checked_ = nowChecked;
  clicked.emit();
}

// ---- ComboBox -------------------------------------------------------------------------------

void ComboBox::setEditable(bool editable) {
  editable_ = editable;
}

void ComboBox::setItems(std::vector<std::string> items) {
  items_ = std::move(items);
  bool hadCurrent = current_ != -1;
  current_ = -1;
  changed(Property::items);
  if (hadCurrent) currentIndexChanged.emit();
}

void ComboBox::setCurrentIndex(int index) {
  select(index, true);
}

void ComboBox::userSelect(int index) {
  select(index, false);
}

void ComboBox::select(int index, bool push) {
  if (index < 0 || index >= int(items_.size())) index = -1;
  if (index == current_) return;
  current_ = index;
  if (push) changed(Property::currentIndex);
  currentIndexChanged.emit();
}

// ---- TableView ------------------------------------------------------------------------------

TableView::~TableView() {
  if (model_ != nullptr) model_->unsubscribe(token_);
}

void TableView::setColumns(std::vector<TableColumn> columns) {
  if (columns == columns_) return;
  columns_ = std::move(columns);
  changed(Property::columns);
}

void TableView::setModel(TableModel* model) {
  if (model == model_) return;
  if (model_ != nullptr) model_->unsubscribe(token_);
  model_ = model;
  token_ = 0;
  if (model_ != nullptr) {
    token_ = model_->subscribe([this](const TableModel::Change& c) { modelChanged(c); });
  }
  changed(Property::model);
  if (current_ >= (model_ ? model_->RowCount() : 0)) select(-1, true);
}

void TableView::setCellStyler(CellStyler* styler) {
  if (styler == styler_) return;
  styler_ = styler;
  changed(Property::cellStyler);
}

void TableView::setCurrentIndex(int row) {
  select(row, true);
}

void TableView::userSelect(int row) {
  select(row, false);
}

void TableView::userResizeColumn(int column, int width) {
  if (column < 0 || column >= int(columns_.size())) return;
  columns_[std::size_t(column)].width = std::max(width, 0);
}

void TableView::select(int row, bool push) {
  int rows = model_ ? model_->RowCount() : 0;
  if (row < 0 || row >= rows) row = -1;
  if (row == current_) return;
  current_ = row;
  if (push) changed(Property::currentIndex);
  currentIndexChanged.emit();
}

void TableView::modelChanged(const TableModel::Change& change) {
  if (Peer* p = peer()) p->modelChanged(change);
  // A current row that no longer exists is dropped; the view shows no selection then.
  if (current_ >= (model_ ? model_->RowCount() : 0)) select(-1, true);
}

// ---- peer creation --------------------------------------------------------------------------

namespace {

void destroyPeers(Widget& widget) {
  if (widget.kind() == Kind::mainWindow || widget.kind() == Kind::dialog ||
      widget.kind() == Kind::composite) {
    auto& children = static_cast<Composite&>(widget).children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) destroyPeers(**it);
  }
  widget.detachPeer().reset();
}

// Visible, and every ancestor below the top-level window too.
bool shownInWindow(const Widget& widget) {
  for (const Widget* w = &widget; w != nullptr && w->parent() != nullptr; w = w->parent()) {
    if (!w->visible()) return false;
  }
  return true;
}

// With `deferHidden`, a composite marked for it that is not shown in its window gets its own peer
// but its children none (see Composite::setContentsOnFirstShow).
base::Error createPeers(Backend& backend, Widget& widget, bool deferHidden) {
  if (widget.kind() != Kind::spacer) {
    auto peer = backend.createPeer(widget);
    if (!peer) return peer.error();
    widget.attachPeer(std::move(*peer));
  }
  if (widget.kind() == Kind::mainWindow || widget.kind() == Kind::dialog ||
      widget.kind() == Kind::composite) {
    auto& composite = static_cast<Composite&>(widget);
    if (deferHidden && composite.contentsOnFirstShow() && !shownInWindow(widget)) {
      composite.setContentsDeferred(true);
      return {};
    }
    for (auto& child : composite.children()) {
      if (base::Error err = createPeers(backend, *child, deferHidden)) return err;
    }
  }
  return {};
}

void pushBounds(Widget& widget) {
  if (Peer* p = widget.peer(); p != nullptr && widget.parent() != nullptr) {
    p->update(Property::bounds);
  }
  if (widget.kind() == Kind::mainWindow || widget.kind() == Kind::dialog ||
      widget.kind() == Kind::composite) {
    for (auto& child : static_cast<Composite&>(widget).children()) pushBounds(*child);
  }
}

void createDeferredContents(Composite& composite) {
  MainWindow* window = composite.mainWindow();
  Backend* backend = window != nullptr ? window->backend() : nullptr;
  if (backend == nullptr || composite.peer() == nullptr) return;
  composite.setContentsDeferred(false);
  for (auto& child : composite.children()) {
    if (base::Error err = createPeers(*backend, *child, true)) {
      // Nothing to report to: the contents stay without a native side, and the next show
      // tries again.
      for (auto it = composite.children().rbegin(); it != composite.children().rend(); ++it) {
        destroyPeers(**it);
      }
      composite.setContentsDeferred(true);
      return;
    }
  }
  backend->contentsCreated(composite);
  // Bounds laid out before the peers existed were not pushed: the new peers get theirs here.
  backend->layoutStarting(*window);
  window->relayout();
  for (auto& child : composite.children()) pushBounds(*child);
  backend->layoutDone(*window);
}

// Makes the peers of the contents left for their first show of `widget` and of the composites
// below it that are now shown in their window.
void createShownContentsBelow(Widget& widget) {
  if (!shownInWindow(widget)) return;
  // Depth first over what has peers: each composite's contents may hold more to make.
  std::vector<Widget*> todo{&widget};
  while (!todo.empty()) {
    Widget* w = todo.back();
    todo.pop_back();
    if (w->kind() != Kind::mainWindow && w->kind() != Kind::dialog &&
        w->kind() != Kind::composite) {
      continue;
    }
    auto* composite = static_cast<Composite*>(w);
    if (composite->contentsDeferred()) createDeferredContents(*composite);
    if (composite->contentsDeferred()) continue;  // creation failed: tried at the next show
    for (auto& child : composite->children()) {
      if (child->peer() != nullptr && child->visible()) todo.push_back(child.get());
    }
  }
}

}  // namespace

void Composite::createContentsAhead() {
  if (peer() == nullptr) return;
  std::vector<Composite*> todo{this};
  while (!todo.empty()) {
    Composite* composite = todo.back();
    todo.pop_back();
    if (composite->contentsDeferred()) createDeferredContents(*composite);
    if (composite->contentsDeferred()) continue;  // creation failed: tried at the next show
    for (auto& child : composite->children()) {
      if (child->peer() != nullptr && child->visible() && child->kind() == Kind::composite) {
        todo.push_back(static_cast<Composite*>(child.get()));
      }
    }
  }
}

// ---- MainWindow -----------------------------------------------------------------------------

MainWindow::~MainWindow() {
  dispatcher_->close();
  // Children's peers first, then the window's own.
  destroyPeers(*this);
}

base::Error MainWindow::create(Backend& backend) {
  if (backend_ != nullptr) return {};
  backend_ = &backend;
  if (base::Error err = createPeers(backend, *this, backend.defersHiddenContents())) {
    destroyPeers(*this);
    backend_ = nullptr;
    return err;
  }
  relayout();
  // Bounds laid out while peers were still being made were not pushed.
  pushBounds(*this);
  return {};
}

void MainWindow::createShownContents() {
  contentsPending_ = false;
  if (backend_ != nullptr) createShownContentsBelow(*this);
}

base::Error MainWindow::run() {
  if (backend_ == nullptr) return base::newError("window not created");
  return backend_->run(*this);
}

void TopLevel::setSize(Size size) {
  if (size == size_) return;
  size_ = size;
  changed(Property::size);
}

void TopLevel::relayout() {
  Backend* b = backend();
  if (b != nullptr) b->layoutStarting(*this);
  arrange(*this, client_);
  if (b != nullptr) b->layoutDone(*this);
}

void TopLevel::userResize(Size client) {
  client_ = client;
  relayout();
}

void MainWindow::setMinimized(bool minimized) {
  if (minimized == minimized_) return;
  minimized_ = minimized;
  changed(Property::minimized);
}

void MainWindow::setIcon(IconImage icon) {
  if (icon == icon_) return;
  icon_ = icon;
  changed(Property::icon);
}

void MainWindow::activate() {
  if (Peer* p = peer()) p->activate();
}

void MainWindow::close() {
  if (Peer* p = peer()) p->requestClose();
}

void MainWindow::userMinimize(bool minimized) {
  minimized_ = minimized;
}

bool MainWindow::userClose(int reason) {
  bool cancel = false;
  closing.emit(cancel, reason);
  return !cancel;
}

void MainWindow::destroyed() {
  dispatcher_->close();
}

// ---- Dialog ---------------------------------------------------------------------------------

Dialog::~Dialog() {
  destroyPeers(*this);
}

DialogResult Dialog::run(MainWindow& owner) {
  owner_ = &owner;
  finished_ = false;
  result_ = DialogResult::canceled;
  Backend* backend = owner.backend();
  if (backend == nullptr) return result_;
  backend_ = backend;
  if (base::Error err = createPeers(*backend, *this, false)) {
    destroyPeers(*this);
    backend_ = nullptr;
    return result_;
  }
  relayout();
  pushBounds(*this);
  backend->runModal(*this);
  if (!finished_) finish(DialogResult::canceled);
  destroyPeers(*this);
  backend_ = nullptr;
  return result_;
}

void Dialog::finish(DialogResult result) {
  if (finished_) return;
  finished_ = true;
  result_ = result;
}

}  // namespace ui
