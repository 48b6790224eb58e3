/*
 * Runs the start-up steps in a fixed order: file migration, language, the main window's size,
 * place and visibility, then the tray, the menu and the notifiers. A missing window or monitor
 * only skips the steps that need it. A tray or menu error ends the hook at once, before the
 * notifiers are set up.
 */
#include "src/lib/setup.h"

#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "platform/locale.h"
#include "platform/services/plugin_services.h"
#include "platform/services/plugins.h"
#include "src/apns.h"
#include "src/data_store.h"
#include "src/kit_notification.h"
#include "src/language.h"
#include "src/lib/app_menu.h"
#include "src/pet_window.h"
#include "src/system_tray.h"
#include "src/titlebar.h"
#include "src/window_state.h"

namespace wux {
namespace {

std::string system_locale() { return platform::locale::preferred().value_or(""); }

void init_language(platform::App& app) {
  AppLanguage lang;
  auto stored = language::read_persisted_state(app);
  // A stored code that from_code does not know counts as none stored, and the system locale
  // decides.
  if (auto known = stored ? AppLanguage::from_code(stored->language) : std::nullopt)
    lang = *known;
  else
    lang = language::resolve(system_locale());
  language::CURRENT.replace(lang);
  log::info(language::kTarget, "[language] initialized: {}", lang.code());
}

}  // namespace

Status setup_hook(platform::CoreApp& app) {
  log::info(log::kLib, "app started, version {}", app.version());
  data_store::migrate_legacy_files(app);
  init_language(app);
  auto main = app.window("main");
  const auto monitor = app.primary_monitor();
  // Size restore: an unusable saved value leaves the configured size, without a word; a
  // usable one is bounded to the primary monitor's work area.
  platform::LogicalSize size{382, 552};
  if (auto v = data_store::device_get_result(app, "window_state"); v && *v)
    if (auto saved = window_state::parse(**v))
      if (auto fit = window_state::restorable(*saved, monitor)) {
        if (main) (void)main->set_size(*fit);
        // Kept for the centring below, which would otherwise place a restored window as if it were
        // still 382 by 552.
        size = *fit;
      }
  if (monitor && main) (void)main->set_position(window_state::centred_on(*monitor, size));
  bool autostart = false;
  for (const auto& a : app.args())
    if (a == "--autostart") autostart = true;
  // The window is shown only after it is sized and placed, so it does not jump on screen.
  if (!autostart) {
    if (main) (void)main->show();
  } else {
    log::info(log::kLib, "launched via autostart, staying hidden in tray");
    pet_window::open_if_enabled(app);
  }
  platform::TitlebarButtons* buttons = main ? main->titlebar_buttons() : nullptr;
  titlebar::TitlebarMetrics metrics;
  if (buttons) metrics.traffic_lights_right = titlebar::position_macos_traffic_lights(*buttons);
  app.manage(std::make_shared<titlebar::TitlebarMetrics>(metrics));  // a registered one stays
  if (!autostart) app.activate();
  // Enabling again happens only where autostart is already on, so a start never turns it on for a
  // user who has it off. A failure is logged and start-up goes on.
  if (app.service("autostart") && platform::autostart::is_enabled(app))
    if (auto st = platform::autostart::enable(app, platform::PluginOptions{}.autostart_args); !st)
      log::warn(log::kLib, "failed to refresh autostart entry: {}", st.error());
  if (auto st = system_tray::init_system_tray(app); !st) return st;
  if (auto st = app.set_app_menu(build_app_menu(app)); !st) return st;
  kit_notification::init_kit(app);
  apns::init(app);
  return Ok();
}

}  // namespace wux
