// Widgets whose whole state lives in plain C++ objects.
//
// A widget is created detached (no native side). `MainWindow::create` (and `Dialog::run`) asks a
// backend for a peer per widget, top-down, and from then on every state change made through a
// setter is pushed to the peer as a `Property`; the peer reads the new value back from the
// widget. Composites marked setContentsOnFirstShow may get their children's peers only when
// they are first shown (with a backend that defers, Backend::defersHiddenContents): the widgets
// and their state exist from the start either way, so nothing but the time and memory of the
// native side changes. What the user does in a native control comes back through the
// `user...` functions, which change the state WITHOUT pushing it to the peer (the native control
// shows it already) and then raise the widget's event. All of this happens on the window thread;
// only `MainWindow::post` may be called from other threads.
//
// Sizes and positions are logical pixels at 96 DPI. `bounds` is relative to the client area of
// the parent widget. The layout (layout.h) computes them; backends only scale and place.
//
// Event semantics (the same for every backend):
// - PushButton::clicked, CheckBox::clicked: user clicks only (or `click()`); setChecked is silent.
// - LineEdit::textChanged: every change of the text, by the user or by setText.
// - ComboBox / TableView ::currentIndexChanged: every change of the current index, by the user
//   or by the program (setCurrentIndex, setItems, a model reset that drops the current row).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ui/toolkit/dispatcher.h"
#include "ui/toolkit/signal.h"
#include "ui/toolkit/table_model.h"
#include "ui/toolkit/values.h"

namespace ui {

class Backend;
class Peer;
class Composite;
class MainWindow;
class NotifyIcon;

// ---- widget kinds and pushed properties -----------------------------------------------------

enum class Kind {
  mainWindow,
  dialog,
  composite,
  label,
  lineEdit,
  pushButton,
  checkBox,
  comboBox,
  tableView,
  spacer,  // layout only: never gets a peer
};

// What changed; the peer reads the new value from the widget.
enum class Property {
  text,  // label, button, check box, line edit text; window and dialog title
  name,  // the theme's treatment ("card", "nav", "primary", "subnav")
  enabled,
  visible,
  bounds,  // position and size in the parent's client area (logical pixels)
  font,    // the widget's own font changed; children without one inherit it
  textColor,
  background,
  toolTip,
  minSize,  // for windows: the minimum outer size
  maxSize,
  size,          // windows and dialogs: the outer size the program asks for
  checked,       // check box
  selected,      // push button's selected mark (the theme draws it)
  cueText,       // line edit
  passwordMode,  // line edit
  maxLength,     // line edit
  items,         // combo box
  currentIndex,  // combo box item, table view row
  columns,       // table view columns (titles, widths)
  model,         // table view got another model (read everything again)
  cellStyler,    // table view's styler was replaced
  minimized,     // main window: minimise (true) or restore (false)
  icon,          // main window icon or notify icon image
  menu,          // notify icon: the context menu's actions changed
};

// ---- layout description ---------------------------------------------------------------------

enum class LayoutKind { none, vbox, hbox, grid };

enum class Align {
  automatic,  // main axis: start; cross axis: centre in a horizontal box, start otherwise
  start,      // left or top
  center,
  end,  // right or bottom
};

struct Layout {
  LayoutKind kind = LayoutKind::none;
  Margins margins;
  int spacing = 0;
  int columns = 1;  // grid: children flow row by row, `columns` per row
  // Where items sit that do not take the whole space (items that can grow are not affected).
  Align horizontal = Align::automatic;
  Align vertical = Align::automatic;
};

// ---- widgets --------------------------------------------------------------------------------

class Widget {
 public:
  explicit Widget(Kind kind);
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  Kind kind() const noexcept { return kind_; }
  Composite* parent() const noexcept { return parent_; }
  // The main window or dialog at the top of the tree; null while detached.
  Widget* topLevel() noexcept;
  MainWindow* mainWindow() noexcept;
  // The backend the tree was created with; null before creation.
  Backend* backend() noexcept;

  const std::string& name() const noexcept { return name_; }
  void setName(std::string name);

  // A stable name for tools that find the control from outside the process (the win32 backend
  // stores it on the native window); set before creation, empty for most widgets.
  const std::string& automationId() const noexcept { return automationId_; }
  void setAutomationId(std::string id) { automationId_ = std::move(id); }

  const std::string& text() const noexcept { return text_; }
  // Virtual: a line edit also raises textChanged, a password edit wipes the old text.
  virtual void setText(std::string text);

  bool enabled() const noexcept { return enabled_; }
  void setEnabled(bool enabled);
  // Enabled and every ancestor enabled.
  bool effectivelyEnabled() const noexcept;

  bool visible() const noexcept { return visible_; }
  void setVisible(bool visible);
  // Visible and every ancestor visible.
  bool effectivelyVisible() const noexcept;

  const std::optional<Font>& font() const noexcept { return font_; }
  void setFont(Font font);
  // The widget's own font, else the nearest ancestor's, else defaultFont().
  Font effectiveFont() const;

  const std::optional<Color>& textColor() const noexcept { return textColor_; }
  void setTextColor(Color color);
  const std::optional<Color>& background() const noexcept { return background_; }
  void setBackground(Color color);
  // The background of the nearest ancestor that has one (not the widget's own); `fallback`
  // when none has.
  Color hostBackground(Color fallback) const;

  const std::string& toolTip() const noexcept { return toolTip_; }
  void setToolTip(std::string text);

  // 0 in a dimension means "no constraint".
  Size minSize() const noexcept { return minSize_; }
  void setMinSize(Size size);
  Size maxSize() const noexcept { return maxSize_; }
  void setMaxSize(Size size);
  // Share of the extra space in the parent box, among the items that take extra space.
  int stretchFactor() const noexcept { return stretch_; }
  void setStretchFactor(int factor);

  Rect bounds() const noexcept { return bounds_; }
  // Used by the layout; pushes `bounds` when it differs.
  void setBounds(Rect bounds);

  // Asks the backend to put the keyboard focus here (no-op while detached).
  void setFocus();

  // The layout notes the sizes it last used for the widget (to skip layouts that change nothing).
  void setLayoutSizes(Size min, Size hint) noexcept;

  Peer* peer() const noexcept { return peer_.get(); }
  // Backends and the toolkit only.
  void attachPeer(std::unique_ptr<Peer> peer);
  std::unique_ptr<Peer> detachPeer() noexcept;

 protected:
  // Pushes `property` to the peer (if any) and re-runs the layout when it can move things.
  void changed(Property property);
  // Replaces the text; returns false (and changes nothing) when it is equal. With `wipeOld`
  // the old bytes are zeroed first. Pushes `text` when `push`.
  bool storeText(std::string&& text, bool wipeOld, bool push);
  std::string& textStorage() noexcept { return text_; }
  // Lays the created tree out again (no-op while detached).
  void requestLayout();

 private:
  friend class Composite;
  Kind kind_;
  Composite* parent_ = nullptr;
  std::string name_;
  std::string automationId_;
  std::string text_;
  bool enabled_ = true;
  bool visible_ = true;
  std::optional<Font> font_;
  std::optional<Color> textColor_;
  std::optional<Color> background_;
  std::string toolTip_;
  Size minSize_;
  Size maxSize_;
  int stretch_ = 1;
  Rect bounds_;
  Size layoutMin_;
  Size layoutHint_;
  bool laidOut_ = false;
  std::unique_ptr<Peer> peer_;
};

class Composite : public Widget {
 public:
  Composite() : Composite(Kind::composite) {}
  ~Composite() override;

  const Layout& layout() const noexcept { return layout_; }
  void setLayout(Layout layout);

  // Children in layout order; owned here.
  const std::vector<std::unique_ptr<Widget>>& children() const noexcept { return children_; }
  // Adds a child while the tree is detached; returns it.
  template <class W>
  W* add(std::unique_ptr<W> child) {
    W* raw = child.get();
    addChild(std::move(child));
    return raw;
  }
  void addChild(std::unique_ptr<Widget> child);

  // Set before creation: with a backend that defers (Backend::defersHiddenContents), the
  // children get their peers only once this composite is first shown in its window (it and
  // every ancestor below the window visible), e.g. the pages of a page switcher. The widgets
  // and their state exist from the start either way.
  bool contentsOnFirstShow() const noexcept { return onFirstShow_; }
  void setContentsOnFirstShow(bool on) noexcept { onFirstShow_ = on; }
  // True while this composite has a peer but its children wait for its first show. The toolkit
  // only.
  bool contentsDeferred() const noexcept { return contentsDeferred_; }
  void setContentsDeferred(bool deferred) noexcept { contentsDeferred_ = deferred; }
  // Makes now the peers that showing this composite would make: its own contents left for their
  // first show and those of the composites below it that would appear with it (visible
  // themselves), so that a view can be readied before it appears. What is hidden stays hidden.
  // Does nothing before the window is created.
  void createContentsAhead();

 protected:
  explicit Composite(Kind kind) : Widget(kind) {}

 private:
  Layout layout_;
  std::vector<std::unique_ptr<Widget>> children_;
  bool onFirstShow_ = false;
  bool contentsDeferred_ = false;
};

class Label : public Widget {
 public:
  Label() : Widget(Kind::label) {}
};

class LineEdit : public Widget {
 public:
  LineEdit() : Widget(Kind::lineEdit) {}
  ~LineEdit() override;

  // Raises textChanged when the text differs. In password mode the old text is wiped.
  void setText(std::string text) override;

  const std::string& cueText() const noexcept { return cueText_; }
  void setCueText(std::string text);
  bool passwordMode() const noexcept { return password_; }
  void setPasswordMode(bool on);
  // Limit of what the user can type, in UTF-16 units as Windows counts; 0 = no limit.
  int maxLength() const noexcept { return maxLength_; }
  void setMaxLength(int units);

  // Backend: the user changed the text (already limited by the native control).
  void userSetText(std::string text);
  // Backend: a key went down while the edit has the focus (Windows virtual-key code).
  void userKeyDown(int virtualKey);

  Signal<> textChanged;
  Signal<int> keyDown;

 private:
  void replaceText(std::string text, bool push);
  std::string cueText_;
  bool password_ = false;
  int maxLength_ = 0;
};

class PushButton : public Widget {
 public:
  PushButton() : Widget(Kind::pushButton) {}

  // The selected mark of page switchers and mode buttons (drawn by the theme).
  bool selected() const noexcept { return selected_; }
  void setSelected(bool selected);

  // Raises clicked (the program's click; the user's comes through userClick).
  void click() { clicked.emit(); }
  void userClick() { clicked.emit(); }

  Signal<> clicked;

 private:
  bool selected_ = false;
};

class CheckBox : public Widget {
 public:
  CheckBox() : Widget(Kind::checkBox) {}

  bool checked() const noexcept { return checked_; }
  // Silent: raises nothing.
  void setChecked(bool checked);

  // Backend: the user clicked; the native box has already flipped to `nowChecked`.
  void userClick(bool nowChecked);

  Signal<> clicked;

 private:
  bool checked_ = false;
};

class ComboBox : public Widget {
 public:
  ComboBox() : Widget(Kind::comboBox) {}

  bool editable() const noexcept { return editable_; }
  void setEditable(bool editable);  // before creation only

  const std::vector<std::string>& items() const noexcept { return items_; }
  // Replaces the list; the current index becomes -1 (raising currentIndexChanged if it was not).
  void setItems(std::vector<std::string> items);

  // -1 = none. An index outside the items is treated as -1.
  int currentIndex() const noexcept { return current_; }
  void setCurrentIndex(int index);

  // Backend: the user picked an item.
  void userSelect(int index);

  Signal<> currentIndexChanged;

 private:
  void select(int index, bool push);
  bool editable_ = false;
  std::vector<std::string> items_;
  int current_ = -1;
};

// Report-mode, virtual table over a model; columns resizable by the user, never sorted by a
// header click.
class TableView : public Widget {
 public:
  TableView() : Widget(Kind::tableView) {}
  ~TableView() override;

  const std::vector<TableColumn>& columns() const noexcept { return columns_; }
  void setColumns(std::vector<TableColumn> columns);

  // Not owned; must outlive the view or be replaced first.
  TableModel* model() const noexcept { return model_; }
  void setModel(TableModel* model);

  // Not owned.
  CellStyler* cellStyler() const noexcept { return styler_; }
  void setCellStyler(CellStyler* styler);

  // The current (selected) row; -1 = none. Rows outside the model are treated as -1.
  int currentIndex() const noexcept { return current_; }
  void setCurrentIndex(int row);

  // Backend: the user selected a row (-1: cleared) or dragged a column edge.
  void userSelect(int row);
  void userResizeColumn(int column, int width);

  Signal<> currentIndexChanged;

 private:
  void modelChanged(const TableModel::Change& change);
  void select(int row, bool push);
  std::vector<TableColumn> columns_;
  TableModel* model_ = nullptr;
  int token_ = 0;
  CellStyler* styler_ = nullptr;
  int current_ = -1;
};

// A stretching spacer takes extra space along its box; a fixed one takes `size` pixels.
class Spacer : public Widget {
 public:
  explicit Spacer(bool stretching = true, int size = 0)
      : Widget(Kind::spacer), stretching_(stretching), size_(size) {}
  bool stretching() const noexcept { return stretching_; }
  int size() const noexcept { return size_; }

 private:
  bool stretching_;
  int size_;
};

// ---- top-level windows ----------------------------------------------------------------------

// An icon image: an icon group of the executable's resources, optionally with a status badge
// painted over its lower right corner at the size the system asks for (see badgeGeometry).
struct IconImage {
  int resource = 0;  // 0 = none
  std::optional<Color> badge;
  bool operator==(const IconImage&) const = default;
};

// What a main window and a dialog share: an outer size that the program asks for, and the
// client size that the backend reports, to which the tree is laid out.
class TopLevel : public Composite {
 public:
  // Outer window size (frame included); the backend reports the client size separately.
  Size size() const noexcept { return size_; }
  void setSize(Size size);
  Size clientSize() const noexcept { return client_; }

  // Lays the tree out again for the current client size.
  void relayout();
  // Backend: the client area is now `client` (after creation and after every resize).
  void userResize(Size client);

 protected:
  explicit TopLevel(Kind kind) : Composite(kind) {}

 private:
  Size size_;
  Size client_;
};

class MainWindow : public TopLevel {
 public:
  MainWindow() : TopLevel(Kind::mainWindow) {}
  ~MainWindow() override;

  // Creates the peers of the whole tree with `backend` (top-down) and lays it out. On failure
  // every peer made so far is destroyed and the backend's error returned.
  base::Error create(Backend& backend);
  Backend* backend() const noexcept { return backend_; }
  bool created() const noexcept { return backend_ != nullptr; }

  // Runs the backend's message loop until the window is destroyed.
  base::Error run();

  bool minimized() const noexcept { return minimized_; }
  void setMinimized(bool minimized);

  const IconImage& icon() const noexcept { return icon_; }
  void setIcon(IconImage icon);

  // Brings the (shown) window to the foreground (Peer::activate).
  void activate();
  // Asks the window to close as its close box does: the backend raises closing from its message
  // loop (win32: a posted WM_CLOSE), so the handlers never run inside the caller.
  void close();

  // Any thread; never blocks (see Dispatcher).
  bool post(std::function<void()> fn) { return dispatcher_->post(std::move(fn)); }

  // Makes the native side of the pages shown since the window was created or this last ran
  // (Composite::setContentsOnFirstShow). Runs from the loop once the handler that showed them
  // is done (so a page shown and the window resized in one handler are made once, at the new
  // size), and at once when a widget of such a page needs its peer (setFocus).
  void createShownContents();
  bool contentsPending() const noexcept { return contentsPending_; }
  Dispatcher& dispatcher() noexcept { return *dispatcher_; }

  // Backend: the user minimised or restored the window.
  void userMinimize(bool minimized);
  // Backend: the window is asked to close; raises closing and returns whether to go on.
  bool userClose(int reason = 0);
  // Backend: the native window is gone; the dispatcher is closed.
  void destroyed();

  // (cancel, reason): a handler may set cancel to keep the window open.
  Signal<bool&, int> closing;

 private:
  friend class Widget;
  Backend* backend_ = nullptr;
  bool contentsPending_ = false;
  bool minimized_ = false;
  IconImage icon_;
  std::shared_ptr<Dispatcher> dispatcher_ = std::make_shared<Dispatcher>();
};

enum class DialogResult { canceled, accepted };

// A modal dialog owned by a main window; its widgets live only while `run` runs them.
class Dialog : public TopLevel {
 public:
  Dialog() : TopLevel(Kind::dialog) {}
  ~Dialog() override;

  // The button Enter presses and the one Esc or the close box presses.
  PushButton* defaultButton() const noexcept { return default_; }
  void setDefaultButton(PushButton* button) { default_ = button; }
  PushButton* cancelButton() const noexcept { return cancel_; }
  void setCancelButton(PushButton* button) { cancel_ = button; }

  // Creates the peers, runs the backend's modal loop until accept/cancel, destroys the peers.
  // Returns canceled also when creation fails.
  DialogResult run(MainWindow& owner);
  MainWindow* owner() const noexcept { return owner_; }
  Backend* backend() const noexcept { return backend_; }
  // Ends the modal loop (handlers inside it call these).
  void accept() { finish(DialogResult::accepted); }
  void cancel() { finish(DialogResult::canceled); }
  bool finished() const noexcept { return finished_; }
  DialogResult result() const noexcept { return result_; }

 private:
  void finish(DialogResult result);
  PushButton* default_ = nullptr;
  PushButton* cancel_ = nullptr;
  MainWindow* owner_ = nullptr;
  Backend* backend_ = nullptr;
  bool finished_ = false;
  DialogResult result_ = DialogResult::canceled;
};

}  // namespace ui
