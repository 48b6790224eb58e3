#include "src/lib/install.h"

#include <memory>

#include "src/credentials.h"
#include "src/data_store.h"
#include "src/language.h"
#include "src/lib/app_menu.h"
#include "src/lib/dispatch.h"
#include "src/lib/handlers.h"
#include "src/lib/setup.h"
#include "src/mic/state.h"
#include "src/pet_window.h"
#include "src/system_tray.h"

namespace wux {
namespace {

// The store and the language switch sit below the areas they reach (the credentials, the
// companion window, the menus); the shell hands them those areas' parts here.
void connect_areas(platform::CoreApp& app) {
  *app.shared_state<data_store::LegacyTokenImport>() = {credentials::import_legacy_token,
                                                        credentials::remove_leftover_copies};
  *app.shared_state<data_store::CompanionSwitch>() = {pet_window::close, pet_window::pet_prepare};
  *app.shared_state<language::MenuRefresh>() = {system_tray::refresh_tray_menu, refresh_app_menu_quit_text};
}

}  // namespace

void install_shell(platform::CoreApp& app, const CommandTable& table) {
  app.manage(std::make_shared<mic::MicState>());
  connect_areas(app);
  app.handlers.invoke = [&table](platform::CoreApp& a, platform::Invocation& inv) { return dispatch(table, a, inv); };
  app.handlers.menu = handlers::on_menu_event;
  app.handlers.setup = setup_hook;
  app.handlers.window_event = handlers::on_window_event;
  app.handlers.run_event = handlers::on_run_event;
}

}  // namespace wux
