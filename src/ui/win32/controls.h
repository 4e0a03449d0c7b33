// The peers of the standard controls: labels, line edits, push buttons, check boxes and combo
// boxes. Internal to the backend.
#pragma once

#include <memory>

#include "ui/win32/peer.h"

namespace ui::win32 {

class LabelPeer final : public WindowPeer {
 public:
  using WindowPeer::WindowPeer;
  static base::Result<std::unique_ptr<LabelPeer>> make(Win32Backend& backend, ui::Label& label);
};

class LineEditPeer final : public WindowPeer {
 public:
  LineEditPeer(Win32Backend& backend, ui::LineEdit& edit);
  ~LineEditPeer() override;
  static base::Result<std::unique_ptr<LineEditPeer>> make(Win32Backend& backend,
                                                          ui::LineEdit& edit);
  void update(ui::Property property) override;
  void command(WORD code) override;
  HBRUSH controlColours(HDC dc) override;
  bool controlMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void applyFont() override;

 private:
  void pushText();
  ui::LineEdit& edit_;
};

class PushButtonPeer final : public WindowPeer {
 public:
  using WindowPeer::WindowPeer;
  static base::Result<std::unique_ptr<PushButtonPeer>> make(Win32Backend& backend,
                                                            ui::PushButton& button);
  void update(ui::Property property) override;
  void command(WORD code) override;
};

class CheckBoxPeer final : public WindowPeer {
 public:
  using WindowPeer::WindowPeer;
  static base::Result<std::unique_ptr<CheckBoxPeer>> make(Win32Backend& backend, ui::CheckBox& box);
  void update(ui::Property property) override;
  void command(WORD code) override;
};

class ComboBoxPeer final : public WindowPeer {
 public:
  using WindowPeer::WindowPeer;
  static base::Result<std::unique_ptr<ComboBoxPeer>> make(Win32Backend& backend,
                                                          ui::ComboBox& combo);
  void update(ui::Property property) override;
  void command(WORD code) override;
  void place() override;
  HBRUSH controlColours(HDC dc) override;

 private:
  void pushItems();
  void pushCurrent();
};

}  // namespace ui::win32
