// The configurations page: the table of named configurations with the entry in use, the editor
// that adds, renames and re-links entries, and the actions that activate, delete and re-check
// them. Everything runs on the window thread; the list is written only while it could be loaded.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/app_ui.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/local_time.h"
#include "profile/link.h"

namespace app {

namespace {

namespace notice {
constexpr std::string_view unreadable = "本机配置列表无法读取。当前订阅仍可使用。";
constexpr std::string_view enter = "输入配置名称和 FerroWind 订阅链接。";
constexpr std::string_view editing = "可修改名称。订阅链接留空时会沿用已有链接。";
constexpr std::string_view invalidName = "请输入有效的配置名称。";
constexpr std::string_view invalidLink = "请输入有效的 FerroWind 订阅链接。";
constexpr std::string_view duplicate = "配置名称或订阅链接已存在。";
constexpr std::string_view full = "最多可保存 16 份订阅配置。";
constexpr std::string_view notSaved = "无法保存配置。";
constexpr std::string_view savedNotActive = "配置已保存，但无法设为当前订阅。";
constexpr std::string_view saved = "配置已保存。";
constexpr std::string_view switched = "已切换当前订阅。";
constexpr std::string_view notSwitched = "无法切换当前订阅。";
constexpr std::string_view deleted = "已删除本机配置。";
constexpr std::string_view notDeleted = "无法删除配置。";
constexpr std::string_view activeNotCleared = "无法删除当前订阅。";
constexpr std::string_view refreshRequested = "已请求服务器检查最新订阅状态。";
constexpr std::string_view notConnected = "连接后可检查服务器配置更新。";
}  // namespace notice

constexpr std::string_view inUse = "当前使用";
constexpr std::string_view savedEntry = "已保存";
constexpr std::string_view absent = "—";

// The saved time in the system's local time as "MM-DD hh:mm"; "—" for the zero time.
std::string savedColumn(const state::SavedTime& saved) {
  if (saved.isZero()) return std::string(absent);
  constexpr std::int32_t longestOffset = (23 * 60 + 59) * 60;
  state::SavedTime local = saved;
  std::int32_t offset =
      platform::localUtcOffset(saved.seconds - state::unixToSavedSeconds) / 60 * 60;
  local.offset = std::clamp(offset, -longestOffset, longestOffset);
  // YYYY-MM-DDThh:mm:ss...
  auto text = state::formatSavedTime(local);
  if (!text) return std::string(absent);
  return text->substr(5, 5) + " " + text->substr(11, 5);
}

// The application's fields as the active subscription's owner.
class activeSubscription final : public state::ActiveSubscriptionState {
 public:
  explicit activeSubscription(appUI& app) : app_(app) {}

  const platform::Ports& ports() const override { return app_.ports.os; }
  const std::string& dataDirectory() const override { return app_.root; }
  const std::string& subscriptionPath() const override { return app_.settings; }
  const std::string& activeLink() const override { return app_.link; }
  void setActiveLink(std::string link) override {
    base::wipeAndClear(app_.link);
    app_.link = std::move(link);
  }
  bool startupEnabled() const override { return app_.startupEnabled; }
  const state::StartupOptions& startupOptions() const override { return app_.startup; }
  void setStartupOptions(state::StartupOptions options) override {
    base::wipeAndClear(app_.startup.link);
    app_.startup = std::move(options);
  }
  void startupDisabled() override {
    app_.startupEnabled = false;
    if (app_.startupCheck != nullptr) app_.startupCheck->setChecked(false);
  }

 private:
  appUI& app_;
};

}  // namespace

base::Error appUI::setLocalActiveSubscription(std::string_view next) {
  activeSubscription state(*this);
  return state::setLocalActiveSubscription(state, next);
}

void appUI::loadConfigurations(const std::string& activeLink) {
  auto loaded = state::loadNamedConfigurations(ports.os, root);
  dashboard.profileStoreAvailable = loaded.has_value();
  state::NamedConfigurations list;
  if (loaded) {
    list = std::move(*loaded);
  } else if (dashboard.configNotice != nullptr) {
    dashboard.configNotice->setText(std::string(notice::unreadable));
  }

  bool listed = false;
  for (const state::NamedConfiguration& entry : list) listed = listed || entry.link == activeLink;
  // An active link that is not in the list is shown as an unsaved entry; the next save or
  // delete writes it.
  if (!activeLink.empty() && !listed && list.size() < state::maxConfigurations) {
    list.push_back({state::nextConfigurationName(list), activeLink, {}});
  }
  for (state::NamedConfiguration& entry : dashboard.configurations) {
    base::wipeAndClear(entry.link);
  }
  dashboard.configurations = std::move(list);
  renderConfigurations();
}

void appUI::renderConfigurations() {
  const auto& list = dashboard.configurations;
  const int noted = dashboard.profiles != nullptr ? dashboard.profiles->currentIndex() : -1;

  std::vector<std::vector<std::string>> rows;
  rows.reserve(list.size());
  int activeRow = -1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const bool active = !link.empty() && list[i].link == link;
    if (active && activeRow < 0) activeRow = int(i);
    rows.push_back(
        {list[i].name, std::string(active ? inUse : savedEntry), savedColumn(list[i].saved)});
  }
  dashboard.configRows.replace(std::move(rows));

  if (dashboard.profiles != nullptr) {
    int row = noted;
    const int count = int(list.size());
    if (count == 0) {
      row = -1;
    } else if (row < 0 || row >= count) {
      row = activeRow >= 0 ? activeRow : 0;
    }
    dashboard.profiles->setCurrentIndex(row);
  }

  if (account != nullptr) {
    if (link.empty()) {
      account->setText("尚未保存订阅");
    } else if (activeRow >= 0) {
      account->setText("当前订阅  " + list[std::size_t(activeRow)].name);
    } else {
      account->setText("当前订阅已保存");
    }
  }
  refreshProfileControls();
}

void appUI::refreshProfileControls() {
  if (dashboard.profiles == nullptr || dashboard.chooseProfile == nullptr ||
      dashboard.updateProfile == nullptr)
    return;
  const bool editable = unlocked && dashboard.profileStoreAvailable && !busy && !cancel;
  const int row = dashboard.profiles->currentIndex();
  const bool selected = row >= 0 && row < int(dashboard.configurations.size());

  dashboard.chooseProfile->setEnabled(editable && selected &&
                                      dashboard.configurations[std::size_t(row)].link != link);
  for (ui::Widget* w : {static_cast<ui::Widget*>(dashboard.editProfile),
                        static_cast<ui::Widget*>(dashboard.deleteProfile)}) {
    if (w != nullptr) w->setEnabled(editable && selected);
  }
  for (ui::Widget* w : {static_cast<ui::Widget*>(configName), static_cast<ui::Widget*>(linkEdit),
                        static_cast<ui::Widget*>(save)}) {
    if (w != nullptr) w->setEnabled(editable);
  }
  dashboard.updateProfile->setEnabled(unlocked && !stopping && connection.live.load() != nullptr);
}

void appUI::resetProfileEditor() {
  dashboard.editIndex = -1;
  if (configName != nullptr) configName->setText({});
  if (linkEdit != nullptr) linkEdit->setText({});
  if (save != nullptr) save->setText("保存配置");
  if (dashboard.configNotice != nullptr)
    dashboard.configNotice->setText(std::string(notice::enter));
}

void appUI::editSelectedProfile() {
  if (dashboard.profiles == nullptr) return;
  const int row = dashboard.profiles->currentIndex();
  if (row < 0 || row >= int(dashboard.configurations.size()) || !unlocked || cancel ||
      !dashboard.profileStoreAvailable)
    return;
  dashboard.editIndex = row;
  configName->setText(dashboard.configurations[std::size_t(row)].name);
  // The stored link is never shown; an empty field keeps it.
  linkEdit->setText({});
  save->setText("保存编辑");
  dashboard.configNotice->setText(std::string(notice::editing));
  configName->setFocus();
}

void appUI::saveSubscription() {
  if (!unlocked || busy || cancel || !dashboard.profileStoreAvailable) return;
  auto& list = dashboard.configurations;
  const int editing = dashboard.editIndex;
  if (editing >= int(list.size())) {
    // The entry being edited is gone; start over rather than write into another one.
    resetProfileEditor();
    return;
  }
  auto show = [this](std::string_view text) { dashboard.configNotice->setText(std::string(text)); };

  std::string name(base::trimSpace(configName->text()));
  if (name.empty() && editing < 0) name = state::nextConfigurationName(list);
  if (!state::validConfigurationName(name)) return show(notice::invalidName);

  std::string typed(base::trimSpace(linkEdit->text()));
  if (typed.empty() && editing >= 0) typed = list[std::size_t(editing)].link;
  auto validated = profile::ValidateURL(typed);
  base::wipeAndClear(typed);
  if (!validated || validated->size() > profile::maxLinkLength) {
    if (validated) base::wipeAndClear(*validated);
    return show(notice::invalidLink);
  }
  std::string canonical = std::move(*validated);

  for (std::size_t i = 0; i < list.size(); ++i) {
    if (int(i) == editing) continue;
    if (base::equalFold(list[i].name, name) || list[i].link == canonical) {
      base::wipeAndClear(canonical);
      return show(notice::duplicate);
    }
  }

  state::NamedConfigurations next = list;
  const bool makeActive = link.empty() || (editing >= 0 && list[std::size_t(editing)].link == link);
  std::size_t slot = 0;
  if (editing < 0) {
    if (next.size() >= state::maxConfigurations) {
      for (state::NamedConfiguration& entry : next) base::wipeAndClear(entry.link);
      base::wipeAndClear(canonical);
      return show(notice::full);
    }
    next.emplace_back();
    slot = next.size() - 1;
  } else {
    slot = std::size_t(editing);
  }
  base::wipeAndClear(next[slot].link);
  next[slot] = {name, canonical, state::localSavedTime(std::chrono::system_clock::now())};

  if (state::saveNamedConfigurations(ports.os, root, next)) {
    for (state::NamedConfiguration& entry : next) base::wipeAndClear(entry.link);
    base::wipeAndClear(canonical);
    return show(notice::notSaved);
  }
  for (state::NamedConfiguration& entry : list) base::wipeAndClear(entry.link);
  list = std::move(next);

  if (makeActive) {
    base::Error err = setLocalActiveSubscription(canonical);
    base::wipeAndClear(canonical);
    if (err) {
      show(notice::savedNotActive);
      refresh();
      return;
    }
  }
  base::wipeAndClear(canonical);
  resetProfileEditor();
  show(notice::saved);
  refresh();
  if (dashboard.profiles != nullptr) dashboard.profiles->setCurrentIndex(int(slot));
}

void appUI::activateSelectedProfile() {
  if (dashboard.profiles == nullptr) return;
  const int row = dashboard.profiles->currentIndex();
  if (row < 0 || row >= int(dashboard.configurations.size()) || !unlocked || cancel ||
      !dashboard.profileStoreAvailable)
    return;
  std::string chosen = dashboard.configurations[std::size_t(row)].link;
  base::Error err = setLocalActiveSubscription(chosen);
  base::wipeAndClear(chosen);
  dashboard.configNotice->setText(std::string(err ? notice::notSwitched : notice::switched));
  refresh();
}

void appUI::deleteSelectedProfile() {
  if (dashboard.profiles == nullptr || backend == nullptr) return;
  const int row = dashboard.profiles->currentIndex();
  if (row < 0 || row >= int(dashboard.configurations.size()) || !unlocked || cancel ||
      !dashboard.profileStoreAvailable)
    return;
  if (ui::messageBox(*backend, window.get(), "删除配置", "确定从本机删除所选订阅配置？",
                     ui::MessageIcon::question,
                     ui::MessageButtons::okCancel) != ui::MessageAnswer::ok)
    return;
  auto& list = dashboard.configurations;
  // The question box ran a message loop: the page may have changed meanwhile.
  if (row >= int(list.size()) || !unlocked || cancel || !dashboard.profileStoreAvailable) return;

  std::string previous = link;
  if (list[std::size_t(row)].link == link) {
    if (setLocalActiveSubscription("")) {
      base::wipeAndClear(previous);
      dashboard.configNotice->setText(std::string(notice::activeNotCleared));
      // A failed rollback inside may have switched logon start off.
      refresh();
      return;
    }
  }

  state::NamedConfigurations shorter;
  shorter.reserve(list.size() - 1);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (int(i) != row) shorter.push_back(list[i]);
  }
  if (state::saveNamedConfigurations(ports.os, root, shorter)) {
    for (state::NamedConfiguration& entry : shorter) base::wipeAndClear(entry.link);
    // Undoes the clearing above; a link that stayed active writes nothing.
    (void)setLocalActiveSubscription(previous);
    dashboard.configNotice->setText(std::string(notice::notDeleted));
  } else {
    for (state::NamedConfiguration& entry : list) base::wipeAndClear(entry.link);
    list = std::move(shorter);
    resetProfileEditor();
    dashboard.configNotice->setText(std::string(notice::deleted));
  }
  base::wipeAndClear(previous);
  refresh();
}

void appUI::refreshCurrentProfile() {
  auto channel = unlocked ? connection.refreshChannel.load() : nullptr;
  if (channel == nullptr) {
    dashboard.configNotice->setText(std::string(notice::notConnected));
    return;
  }
  // One slot: a request that finds one pending is the same request.
  (void)channel->trySend(std::monostate{});
  dashboard.configNotice->setText(std::string(notice::refreshRequested));
}

}  // namespace app
