// The peer of a table view: a frame holding a virtual report list view. Internal to the backend.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "ui/win32/peer.h"

namespace ui::win32 {

class TablePeer final : public ContainerPeer {
 public:
  TablePeer(Win32Backend& backend, ui::TableView& table);
  ~TablePeer() override;
  static base::Result<std::unique_ptr<TablePeer>> make(Win32Backend& backend, ui::TableView& table);
  void update(ui::Property property) override;
  void modelChanged(const ui::TableModel::Change& change) override;
  bool notify(NMHDR& header, LRESULT& result) override;
  void applyFont() override;
  void setFocus() override;
  HWND listView() const noexcept { return list_; }
  void nativeDestroyed() override;
  // The theme's cell styler: kept here while the table shows it (the old one stays under it).
  TableColors* themeColours() const noexcept { return colours_.get(); }
  void setThemeColours(std::unique_ptr<TableColors> colours) noexcept {
    colours_ = std::move(colours);
  }

 protected:
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  void pushColumns();
  void pushRows();
  void pushCurrent();
  void pushColours();
  LRESULT customDraw(NMLVCUSTOMDRAW& draw);
  ui::TableView& table_;
  HWND list_ = nullptr;
  HWND header_ = nullptr;
  std::wstring cellText_;                      // LVN_GETDISPINFO text buffer
  std::shared_ptr<base::win::Font> cellFont_;  // a styler's font while the list view draws with it
  bool selectionPending_ = false;              // a selectionMessage is on its way
  std::unique_ptr<TableColors> colours_;
};

}  // namespace ui::win32
