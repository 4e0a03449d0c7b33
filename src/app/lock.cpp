// The lock: the password check against the unlock server, opening the application after it,
// locking again, the one-time import from the legacy vault, and the logon-start check box.
#include <utility>

#include "app/app_ui.h"
#include "app/ui_layout.h"
#include "base/secret.h"
#include "platform/errors.h"
#include "profile/link.h"
#include "state/protected_files.h"
#include "state/vault.h"

namespace app {

void appUI::unlock() {
  if (unlocked || checking) return;
  std::string typed = password->text();
  if (typed.empty()) {
    lockMessage->setText(std::string(text::emptyPassword));
    return;
  }
  base::CancelableContext check = base::Context::withCancel(base::Context::background());
  checking = true;
  cancelCheck = check.cancel;
  // The field is emptied at once (its old text is wiped); only the task holds the password.
  password->setText("");
  lockMessage->setText(std::string(text::verifying));
  refresh();

  const auto finish = [this](base::Error err) {
    checking = false;
    cancelCheck.reset();
    if (!err) {
      openAfterVerification();
      return;
    }
    lockMessage->setText(err.text());
    refresh();
    password->setFocus();
  };
  base::Error started = work.go(
      [this, ctx = check.ctx, done = check.cancel, typed = std::move(typed), finish]() mutable {
        base::Error err = ports.verifyUnlock(ctx, typed);
        base::wipeAndClear(typed);
        window->post([finish, err] { finish(err); });
        done();
      });
  if (started) {
    base::wipeAndClear(typed);
    check.cancel();
    finish(started);
  }
}

void appUI::openAfterVerification() {
  const platform::Ports& os = ports.os;
  auto loaded = state::loadLocalSubscription(os, settings);
  const bool missing = !loaded && base::is(loaded.error(), platform::errors::notExist);
  const bool firstRun = missing && !hasLegacy && !startupConfigured;

  base::Error err;
  std::string active;
  if (missing) {
    // A machine with startup options but no active link: the startup link becomes active.
    active = startup.link;
    err = state::saveLocalSubscription(os, settings, active);
  } else if (!loaded) {
    err = loaded.error();
  } else {
    active = std::move(*loaded);
  }
  if (!err && !active.empty()) {
    if (auto valid = profile::ValidateURL(active)) {
      active = std::move(*valid);
    } else {
      err = valid.error();
    }
  }
  if (err) {
    setStatus(text::linkUnreadable);
    base::wipeAndClear(active);
  }

  unlocked = true;
  link = std::move(active);
  loadConfigurations(link);

  if (firstRun) {
    // Logon start is on by default after the first unlock.
    if (installStartup(withRouting(true, "", false))) setStatus(text::firstTaskFailed);
    startupConfigured = true;
    startupCheck->setChecked(startupEnabled);
  }
  // The page is chosen while the home view is still hidden, so that the view appears with it:
  // no other page is laid out or painted first.
  (void)dashboard.tabs.SetCurrentIndex(link.empty() ? 2 : 0);
  refresh();
  if (!link.empty()) {
    connect->setFocus();
  } else {
    linkEdit->setFocus();
  }
}

void appUI::lockApplication() {
  if (busy) return;
  unlocked = false;
  base::wipeAndClear(link);
  resetProfileEditor();
  dashboard.configurations.clear();
  renderConfigurations();
  clearDashboardPrivateView();
  lockMessage->setText(std::string(text::lockPrompt));
  // A running connection, its core and the tray icon go on unchanged.
  refresh();
  password->setFocus();
}

void appUI::migrateLegacySubscription() {
  if (!unlocked || busy || cancel || !hasLegacy) return;

  ui::Dialog* dialog = nullptr;
  ui::Label* prompt = nullptr;
  ui::LineEdit* oldPassword = nullptr;
  std::string imported;

  const auto attempt = [&] {
    std::string typed = oldPassword->text();
    base::Result<std::string> opened = base::fail(state::errors::passwordVault);
    if (auto vault = state::readVault(*ports.os.files, legacy)) {
      base::SecretBuffer key;
      base::SecretBuffer salt;
      opened = state::openVault(
          base::ByteView(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()), *vault,
          key, salt);
      // The derived key and the salt's copy are overwritten before anything else happens.
      key.wipe();
      salt.wipe();
      base::wipeAndClear(*vault);
    }
    base::wipeAndClear(typed);
    base::Result<std::string> valid = opened
                                          ? profile::ValidateURL(*opened)
                                          : base::Result<std::string>(base::fail(opened.error()));
    if (opened) base::wipeAndClear(*opened);
    oldPassword->setText("");
    if (valid) {
      imported = std::move(*valid);
      dialog->accept();
      return;
    }
    prompt->setText(std::string(text::importFailed));
    oldPassword->setFocus();
  };

  ui::Description field = ui::lineEdit();
  field.bind(&oldPassword).passwordMode().limit(256).minimum({0, 34});
  ui::Description accept = ui::pushButton(std::string(text::importAccept));
  accept.named("primary").minimum(uiPrimaryButtonSize).asDefault().onClicked(attempt);
  ui::Description cancelButton = ui::pushButton(std::string(text::importCancel));
  cancelButton.minimum(uiStandardButtonSize).asCancel().onClicked([&] { dialog->cancel(); });
  ui::Description promptLabel = ui::label(std::string(text::importPrompt));
  promptLabel.bind(&prompt);

  ui::Description description =
      ui::dialog(std::string(text::importTitle), ui::vbox({15, 12, 15, 12}, 10),
                 {
                     std::move(promptLabel),
                     std::move(field),
                     ui::composite(ui::hbox({}, 10),
                                   {ui::stretch(), std::move(accept), std::move(cancelButton)}),
                 });
  description.minimum({420, 0});
  std::unique_ptr<ui::Dialog> built = ui::buildDialog(description);
  dialog = built.get();
  const ui::DialogResult result = dialog->run(*window);
  built.reset();

  if (result != ui::DialogResult::accepted || imported.empty()) return;
  resetProfileEditor();
  linkEdit->setText(std::move(imported));
  saveSubscription();
}

void appUI::saveStartupOptions() {
  if (!unlocked || busy || cancel) return;
  if (startupCheck->checked()) {
    const bool intent = link.empty() ? false : (startupEnabled ? startup.intent : true);
    if (installStartup(withRouting(true, link, intent))) {
      startupCheck->setChecked(startupEnabled);
      setStatus(text::taskNotInstalled);
      return;
    }
  } else {
    if (state::removeStartupTask(ports.os, root)) {
      setStatus(text::taskNotRemoved);
      return;
    }
    startup = withRouting(false, "", false);
    startupEnabled = false;
    // The routing choices survive without logon start.
    if (state::storeStartup(ports.os, root, startup)) {
      setStatus(text::optionsNotStored);
      return;
    }
  }
  setStatus(text::optionsSaved);
}

base::Error appUI::installStartup(const state::StartupOptions& options) {
  if (base::Error err = state::storeStartup(ports.os, root, options)) return err;
  base::Error err = state::installStartupTask(ports.os, root);
  if (!err) {
    startup = options;
    startupEnabled = true;
    return {};
  }
  if (!startupEnabled) {
    // Removes the task and the startup.bin just written.
    (void)state::removeStartupTask(ports.os, root);
  } else {
    (void)state::storeStartup(ports.os, root, startup);
  }
  return err;
}

}  // namespace app
