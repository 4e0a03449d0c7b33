/*
 * Describes panels and buttons whose creation callbacks fill in the widget pointers later, then
 * switches pages through those pointers. A button click takes the same path as a direct call to
 * SetCurrentIndex, which moves visibility, marks the buttons and then notifies. A pointer stays
 * null until its widget is created, so each use tests it first.
 */
#include "app/ui_pages.h"

#include <utility>

#include "app/ui_layout.h"

namespace app {

void uiSetButtonSelected(ui::PushButton* button, bool selected) {
  if (button != nullptr) button->setSelected(selected);
}

uiPages::Built uiPages::build(const std::vector<std::string>& names,
                              std::vector<ui::Description> panelDescriptions) {
  std::size_t n = panelDescriptions.size();
  // Both lists get their full length here because the creation callbacks below write by index and
  // never grow them.
  panels.assign(n, nullptr);
  buttons.assign(n, nullptr);
  Built built;
  for (std::size_t i = 0; i < n; ++i) {
    ui::Description panel = std::move(panelDescriptions[i]);
    panel.visible = i == 0;
    // A page gets its native controls when it is first shown: the window starts without those
    // of pages nobody has opened yet.
    panel.onFirstShow();
    panel.onCreated([this, i](ui::Widget& w) { panels[i] = static_cast<ui::Composite*>(&w); });
    built.panels.push_back(std::move(panel));

    ui::Description button = ui::pushButton(i < names.size() ? names[i] : std::string());
    button.named("subnav").minimum(uiStandardButtonSize);
    button.onCreated([this, i](ui::Widget& w) { buttons[i] = static_cast<ui::PushButton*>(&w); });
    button.onClicked([this, i] { (void)SetCurrentIndex(int(i)); });
    built.buttons.push_back(std::move(button));
  }
  return built;
}

base::Error uiPages::SetCurrentIndex(int i) {
  if (i < 0 || i >= int(panels.size())) {
    return base::newError("unknown view index " + std::to_string(i));
  }
  // Panel 0 is built visible and `current` starts at 0, so a first call with 0 skips this block
  // but still marks button 0.
  if (i != current) {
    if (current >= 0 && current < int(panels.size()) && panels[std::size_t(current)] != nullptr) {
      panels[std::size_t(current)]->setVisible(false);
    }
    current = i;
    if (panels[std::size_t(i)] != nullptr) panels[std::size_t(i)]->setVisible(true);
  }
  for (std::size_t j = 0; j < buttons.size(); ++j) {
    uiSetButtonSelected(buttons[j], int(j) == i);
  }
  if (changed) changed();
  return {};
}

void uiPages::setCounts(const std::vector<int>& counts) {
  // Counts {3, 0} give "实时连接  3" and "最近请求  0" and leave the third caption as it was.
  for (std::size_t i = 0; i < counts.size() && i < uiActivityNames.size(); ++i) {
    if (i >= buttons.size() || buttons[i] == nullptr) break;
    std::string caption = std::string(uiActivityNames[i]) + "  " + std::to_string(counts[i]);
    if (buttons[i]->text() != caption) buttons[i]->setText(std::move(caption));
  }
}

}  // namespace app
