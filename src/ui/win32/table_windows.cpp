/*
 * Shows a ui::TableView through a native list view that stores no cell text, placed inside a frame
 * window. Properties and model changes are pushed down with messages, while text and colours are
 * pulled cell by cell through notifications as the list view paints. The user's selections and
 * column drags come back as notifications too, and messages posted to the frame finish that work
 * once the list view is done. Changes made from here raise pushing_ meanwhile, so that their
 * notifications are not taken for the user's.
 */
#include "ui/win32/table.h"

#include <algorithm>
#include <cwchar>
#include <vector>

#include "base/win/error.h"
#include "base/win/wide.h"
#include "ui/win32/dpi.h"
#include "ui/win32/native.h"

namespace ui::win32 {

namespace {

// Posted to a table frame after the user dragged a column edge: the last column is fitted once
// the list view has finished with the drag.
constexpr UINT fitColumnsMessage = WM_APP + 16;

// The count comes from the header control; without a header it is 0, which makes the callers'
// loops do nothing.
int columnCount(HWND list) {
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  return header != nullptr ? static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
}

int columnWidth(HWND list, int column) {
  return static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0));
}

void setColumnWidth(HWND list, int column, int width) {
  SendMessageW(list, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(column), MAKELPARAM(width, 0));
}

// Gives every column but the last its width at `dpi`, unless it already is that width there (a
// width the user dragged reads back as its own logical width).
void scaleColumns(HWND list, const std::vector<ui::TableColumn>& columns, UINT dpi) {
  // The list view may have fewer columns than the table: during make() the font is applied before
  // any column is inserted, so n is 0.
  const int n = std::min(columnCount(list), static_cast<int>(columns.size()));
  for (int i = 0; i + 1 < n; ++i) {
    const int given = columns[static_cast<std::size_t>(i)].width;
    const int now = columnWidth(list, i);
    // Above 96 dpi several pixel widths can share one logical width. Comparing in logical units
    // too keeps a dragged column from jumping by a pixel.
    if (now != scaled(given, dpi) && logical(now, dpi) != given) {
      setColumnWidth(list, i, scaled(given, dpi));
    }
  }
}

// The last column takes what the others leave of the list view's client width, never less than
// its own width `lastWidth`: rows, stripes and the header then reach the right edge. The client
// width excludes a vertical scroll bar; a scroll bar that comes or goes with the new width
// changes it again, so this repeats until it holds.
void fitLastColumn(HWND list, int lastWidth) {
  const int n = columnCount(list);
  if (n <= 0) return;
  // The bound ends the loop even if the scroll bar appears and vanishes in turn with each new
  // width.
  for (int pass = 0; pass < 4; ++pass) {
    RECT client{};
    if (!GetClientRect(list, &client)) return;
    int others = 0;
    for (int i = 0; i + 1 < n; ++i) others += columnWidth(list, i);
    // With a client width of 500 and 360 taken by the others, a last column of 100 grows to 140.
    // At a client width of 400 only 40 would be left, so it stays at 100 and the columns overflow.
    const int want = std::max(lastWidth, static_cast<int>(client.right) - others);
    if (columnWidth(list, n - 1) == want) return;
    setColumnWidth(list, n - 1, want);
  }
}

// `pushing` is the peer's counter of its own changes: these widths are not the user's.
void fitColumns(HWND list, const ui::TableView& table, UINT dpi, int& pushing) {
  // An empty column list must stop here, since back() needs at least one element.
  if (list == nullptr || table.columns().empty()) return;
  // The list view sends its header notifications before the width message returns, so raising the
  // counter around the call covers them.
  ++pushing;
  fitLastColumn(list, scaled(table.columns().back().width, dpi));
  --pushing;
}

}  // namespace

// ---- table view -----------------------------------------------------------------------------

TablePeer::TablePeer(Win32Backend& backend, ui::TableView& table)
    : ContainerPeer(backend, table), table_(table) {}

// The styler in colours_ dies with this peer, so the table must let go of it first. A different
// styler set on the table since then is left alone.
TablePeer::~TablePeer() {
  // The table keeps the styler it had before the theme.
  if (colours_ && table_.cellStyler() == colours_.get()) table_.setCellStyler(colours_->old());
  // Both handles are already null if nativeDestroyed() ran, so nothing is unregistered twice.
  if (list_ != nullptr) backend_.unregisterWindow(list_);
  if (header_ != nullptr) backend_.unregisterWindow(header_);
}

void TablePeer::nativeDestroyed() {
  // The list view and its header went first, with the frame's other children.
  if (list_ != nullptr) backend_.unregisterWindow(list_);
  if (header_ != nullptr) backend_.unregisterWindow(header_);
  // With null handles, later calls such as applyFont(), setFocus() and modelChanged() do nothing
  // to the dead windows.
  list_ = nullptr;
  header_ = nullptr;
  WindowPeer::nativeDestroyed();
}

// Creates the frame, then the list view as its child, and fills it from the table. If either
// window fails, the error is returned and the half-built peer is destroyed on the way out.
base::Result<std::unique_ptr<TablePeer>> TablePeer::make(Win32Backend& backend,
                                                         ui::TableView& table) {
  auto peer = std::make_unique<TablePeer>(backend, table);
  if (base::Error err = peer->createWindow(WS_EX_CONTROLPARENT, containerClass,
                                           WS_CHILD | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_BORDER,
                                           handleOf(*table.parent()), L"")) {
    return base::fail(err);
  }
  RECT client{};
  GetClientRect(peer->hwnd_, &client);
  HWND list = CreateWindowExW(0, WC_LISTVIEWW, L"",
                              WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA |
                                  LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER,
                              0, 0, client.right, client.bottom, peer->hwnd_,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(nextControlId())),
                              backend.instance(), nullptr);
  if (list == nullptr) return base::fail(base::win::lastError("CreateWindowEx list view"));
  // The handles must be stored before the push methods below run, as these send their messages to
  // list_.
  peer->list_ = list;
  peer->header_ = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  backend.registerWindow(list, peer.get());
  if (peer->header_ != nullptr) backend.registerWindow(peer->header_, peer.get());
  // The first argument is a mask: just these two style bits are changed.
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER,
               LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
  peer->applyFont();
  peer->pushColours();
  // Columns go in before rows, because pushRows() fits the last column and then selects the
  // current row.
  peer->pushColumns();
  peer->pushRows();
  peer->place();
  return peer;
}

void TablePeer::applyFont() {
  WindowPeer::applyFont();
  if (list_ == nullptr) return;
  SendMessageW(list_, WM_SETFONT, reinterpret_cast<WPARAM>(font()), TRUE);
  // Called again on a DPI change: the columns follow the new scale.
  ++pushing_;
  scaleColumns(list_, table_.columns(), dpi());
  --pushing_;
  // Fitting comes after scaling: the last column's width depends on the final widths of the
  // others, and scaleColumns() leaves it out.
  fitColumns(list_, table_, dpi(), pushing_);
}

void TablePeer::setFocus() {
  // The frame has no keyboard handling of its own here; the list view must hold the focus for
  // arrow keys to move the selection.
  if (list_ != nullptr) SetFocus(list_);
}

// These colours cover what lies outside the cells, such as the space below the last row.
// customDraw() reads the table's colours again for each cell.
void TablePeer::pushColours() {
  if (table_.background()) {
    const COLORREF bg = colorRef(*table_.background());
    SendMessageW(list_, LVM_SETBKCOLOR, 0, static_cast<LPARAM>(bg));
    SendMessageW(list_, LVM_SETTEXTBKCOLOR, 0, static_cast<LPARAM>(bg));
  }
  if (table_.textColor()) {
    SendMessageW(list_, LVM_SETTEXTCOLOR, 0, static_cast<LPARAM>(colorRef(*table_.textColor())));
  }
  InvalidateRect(list_, nullptr, TRUE);
}

void TablePeer::pushColumns() {
  ++pushing_;
  // Deleting column 0 shifts the rest down, so this repeats until the message reports failure with
  // no column left.
  while (SendMessageW(list_, LVM_DELETECOLUMN, 0, 0) != 0) {
  }
  const UINT d = dpi();
  int i = 0;
  for (const ui::TableColumn& column : table_.columns()) {
    // The column structure points into this string, so it has to live until the insert message
    // returns.
    std::wstring title = base::win::widen(column.title);
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
    c.fmt = LVCFMT_LEFT;
    c.cx = scaled(column.width, d);
    c.pszText = title.data();
    // The same index comes back as iSubItem in LVN_GETDISPINFO and is handed to the model as the
    // column.
    c.iSubItem = i;
    SendMessageW(list_, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&c));
    ++i;
  }
  --pushing_;
  fitColumns(list_, table_, d, pushing_);
}

void TablePeer::pushRows() {
  // A table without a model shows as an empty list.
  const int rows = table_.model() != nullptr ? table_.model()->RowCount() : 0;
  ++pushing_;
  SendMessageW(list_, LVM_SETITEMCOUNT, static_cast<WPARAM>(rows), 0);
  --pushing_;
  // The vertical scroll bar may have come or gone.
  fitColumns(list_, table_, dpi(), pushing_);
  // The selection follows the item count, since a row can be selected only once the list view
  // knows it exists.
  pushCurrent();
  InvalidateRect(list_, nullptr, TRUE);
}

// Makes the list view's selection match the table's current index. A negative index just clears
// it.
void TablePeer::pushCurrent() {
  const int row = table_.currentIndex();
  ++pushing_;
  LVITEMW clear{};
  clear.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  // Item -1 addresses all items at once, so the old row need not be known.
  SendMessageW(list_, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&clear));
  if (row >= 0) {
    LVITEMW set{};
    set.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    set.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list_, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&set));
    // FALSE asks for the whole row to be visible, so a partly shown one is scrolled in.
    SendMessageW(list_, LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), FALSE);
  }
  --pushing_;
  InvalidateRect(list_, nullptr, FALSE);
}

void TablePeer::update(ui::Property property) {
  if (hwnd_ == nullptr) return;
  switch (property) {
    case ui::Property::columns:
      pushColumns();
      break;
    case ui::Property::model:
      pushRows();
      break;
    case ui::Property::currentIndex:
      pushCurrent();
      break;
    case ui::Property::cellStyler:
      // No styling is stored in the list view; a repaint is enough to have the new styler asked
      // for each cell.
      InvalidateRect(list_, nullptr, TRUE);
      break;
    case ui::Property::background:
    case ui::Property::textColor:
      WindowPeer::update(property);
      pushColours();
      break;
    case ui::Property::font:
      WindowPeer::update(property);
      break;
    default:
      WindowPeer::update(property);
      break;
  }
}

void TablePeer::modelChanged(const ui::TableModel::Change& change) {
  if (list_ == nullptr) return;
  switch (change.kind) {
    case ui::TableModel::Change::rowChanged:
    case ui::TableModel::Change::rowsChanged:
      // The row count is unchanged, so repainting the range, both ends included, suffices: the
      // list view asks for the texts again. Other kinds of change go through pushRows().
      SendMessageW(list_, LVM_REDRAWITEMS, static_cast<WPARAM>(change.from),
                   static_cast<LPARAM>(change.to));
      break;
    default:
      pushRows();
      break;
  }
}

LRESULT TablePeer::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      if (list_ != nullptr) {
        MoveWindow(list_, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
        // The new size changes the client width, and with it the room for the last column.
        fitColumns(list_, table_, dpi(), pushing_);
      }
      return 0;
    case fitColumnsMessage:
      fitColumns(list_, table_, dpi(), pushing_);
      return 0;
    case WM_SETFOCUS:
      if (list_ != nullptr) SetFocus(list_);
      return 0;
    case selectionMessage: {
      // Cleared before the table is told, so that a selection change during userSelect() can post
      // a new message.
      selectionPending_ = false;
      // The search starts before row 0 and gives -1 when nothing is selected, the same value that
      // pushCurrent() treats as no row.
      const int row = static_cast<int>(
          SendMessageW(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
      // If the table's index was pushed after the user's click, both already agree and nothing is
      // reported.
      if (row != table_.currentIndex()) {
        table_.userSelect(row);
        InvalidateRect(list_, nullptr, FALSE);
      }
      return 0;
    }
    default:
      break;
  }
  return ContainerPeer::handle(message, wParam, lParam);
}

bool TablePeer::notify(NMHDR& header, LRESULT& result) {
  if (header.hwndFrom == header_) {
    // Wine's list view passes on HDN_ENDTRACK but not HDN_ITEMCHANGED; Windows passes on both.
    if ((header.code == HDN_ITEMCHANGEDW || header.code == HDN_ENDTRACKW) && pushing_ == 0) {
      auto& nh = reinterpret_cast<NMHEADERW&>(header);
      // Header changes without a width, such as a new title, leave cxy meaningless.
      if (nh.pitem != nullptr && (nh.pitem->mask & HDI_WIDTH) != 0) {
        // The table keeps logical widths: 150 pixels at 144 dpi are stored as 100.
        table_.userResizeColumn(nh.iItem, logical(nh.pitem->cxy, dpi()));
        PostMessageW(hwnd_, fitColumnsMessage, 0, 0);
      }
    }
    // False even after a resize was recorded, so the notification still gets its normal handling.
    return false;
  }
  if (header.hwndFrom != list_) return false;
  switch (header.code) {
    case LVN_GETDISPINFOW: {
      auto& info = reinterpret_cast<NMLVDISPINFOW&>(header);
      LVITEMW& item = info.item;
      if ((item.mask & LVIF_TEXT) != 0 && item.pszText != nullptr && item.cchTextMax > 0) {
        cellText_ = table_.model() != nullptr
                        ? base::win::widen(table_.model()->Value(item.iItem, item.iSubItem))
                        : std::wstring();
        // The buffer size counts the terminator: with room for 260, a text of 300 characters is
        // cut to 259 and the null goes to index 259.
        const std::size_t n =
            std::min(cellText_.size(), static_cast<std::size_t>(item.cchTextMax - 1));
        std::wmemcpy(item.pszText, cellText_.data(), n);
        item.pszText[n] = L'\0';
      }
      result = 0;
      return true;
    }
    case NM_CUSTOMDRAW:
      result = customDraw(reinterpret_cast<NMLVCUSTOMDRAW&>(header));
      return true;
    case LVN_ITEMCHANGED:
    case LVN_ODSTATECHANGED: {
      if (pushing_ > 0) return false;
      if (header.code == LVN_ITEMCHANGED) {
        auto& nm = reinterpret_cast<NMLISTVIEW&>(header);
        // Only a flip of the selected bit counts; a row that merely gains or loses the focus is
        // ignored.
        if ((nm.uChanged & LVIF_STATE) == 0 ||
            ((nm.uNewState ^ nm.uOldState) & LVIS_SELECTED) == 0) {
          return false;
        }
      }
      // A click on another row first clears the old one: the selection is read once the
      // list view is done, so the table never reports the row in between.
      if (!selectionPending_) {
        // One click can deselect one row and select another; the flag folds both notifications
        // into a single message.
        selectionPending_ = true;
        PostMessageW(hwnd_, selectionMessage, 0, 0);
      }
      return false;
    }
    default:
      return false;
  }
}

// Each stage's return value asks for the next: whole control, then row, then cell. The real work
// is done per cell.
LRESULT TablePeer::customDraw(NMLVCUSTOMDRAW& draw) {
  switch (draw.nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT:
      // The styler decides the colours: the list view's own selection colours never show.
      draw.nmcd.uItemState &= ~(CDIS_SELECTED | CDIS_FOCUS);
      return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
      draw.nmcd.uItemState &= ~(CDIS_SELECTED | CDIS_FOCUS);
      const int row = static_cast<int>(draw.nmcd.dwItemSpec);
      const int column = draw.iSubItem;
      RECT cell{};
      // The message reads its input from the rectangle, the column from top and the wanted part
      // from left, then overwrites it with the result.
      cell.top = column;
      cell.left = LVIR_BOUNDS;
      SendMessageW(list_, LVM_GETSUBITEMRECT, static_cast<WPARAM>(row),
                   reinterpret_cast<LPARAM>(&cell));
      if (column == 0) {
        // Column 0's bounds are the whole row.
        const int width = static_cast<int>(SendMessageW(list_, LVM_GETCOLUMNWIDTH, 0, 0));
        cell.right = cell.left + width;
      }
      ui::CellStyle style;
      style.row = row;
      style.column = column;
      // Edges become position and size: left 120, right 200, top 20, bottom 40 give {120, 20, 80,
      // 20}.
      style.bounds = {cell.left, cell.top, cell.right - cell.left, cell.bottom - cell.top};
      const auto system = [](int index) {
        const COLORREF c = GetSysColor(index);
        return ui::Color{GetRValue(c), GetGValue(c), GetBValue(c)};
      };
      // The defaults are filled in before the styler runs, so it need set only what differs.
      style.background = table_.background().value_or(system(COLOR_WINDOW));
      style.textColor = table_.textColor().value_or(system(COLOR_WINDOWTEXT));
      style.canvas = reinterpret_cast<std::uintptr_t>(draw.nmcd.hdc);
      if (ui::CellStyler* styler = table_.cellStyler()) styler->StyleCell(style);
      // The styler drew the cell on the canvas itself; default drawing would cover it.
      if (style.painted) return CDRF_SKIPDEFAULT;
      draw.clrText = colorRef(style.textColor);
      draw.clrTextBk = colorRef(style.background);
      if (style.font) {
        if (auto f = backend_.fonts().get(*style.font, dpi())) {
          // The list view draws with this font after the function returns, so the peer keeps a
          // reference to it until another replaces it.
          cellFont_ = f;
          SelectObject(draw.nmcd.hdc, f->get());
        }
      }
      // Tells the list view that the font or colours in the draw structure were changed.
      return CDRF_NEWFONT;
    }
    default:
      return CDRF_DODEFAULT;
  }
}

}  // namespace ui::win32
