// The page switcher: a set of panels of which one is visible, and one button per panel.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ui/toolkit/declarative.h"
#include "ui/toolkit/widgets.h"

namespace app {

// Marks a push button selected or not (the theme draws the mark).
void uiSetButtonSelected(ui::PushButton* button, bool selected);

class uiPages {
 public:
  std::vector<ui::Composite*> panels;
  std::vector<ui::PushButton*> buttons;
  int current = 0;
  // Called after every successful SetCurrentIndex.
  std::function<void()> changed;

  struct Built {
    std::vector<ui::Description> buttons;
    std::vector<ui::Description> panels;
  };
  // Sizes `panels` and `buttons` to the number of panels and returns the descriptions that fill
  // them when built: panel i visible only for i = 0; button i with name i, "subnav", at least
  // 80×34, switching to page i. The switcher must stay at its address while the widgets live.
  Built build(const std::vector<std::string>& names,
              std::vector<ui::Description> panelDescriptions);

  // Shows page i and marks button i; "unknown view index %d" (changing nothing) outside the
  // pages. Marks the buttons and calls `changed` also when i is the current page.
  base::Error SetCurrentIndex(int i);
  int CurrentIndex() const noexcept { return current; }

  // Activity tab captions with counts: "name  count" for each of at most three positions; a
  // caption is set only when it differs.
  void setCounts(const std::vector<int>& counts);
};

}  // namespace app
