#include "src/lib/install.h"

#include <functional>
#include <memory>
#include <string>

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

// The microphone hears of pages that end: a page connection that goes, a window that closes
// (a window's page that reloads stays the same page). A later one under the same name is a
// new page, with ids of its own, and does not reach the old one's session.
class MicPages final : public platform::Service {
 public:
  std::string name() const override { return "wux-mic-pages"; }
  void window_closed(platform::CoreApp& app, const std::string& label) override {
    forget(app, [&](const mic::PageId& p) { return p.connection == 0 && p.window == label; });
  }
  void page_gone(platform::CoreApp& app, const platform::GonePage& page) override {
    if (!page.owner) return;
    forget(app, [&](const mic::PageId& p) { return p.connection == page.owner; });
  }

 private:
  static void forget(platform::CoreApp& app, const std::function<bool(const mic::PageId&)>& gone) {
    if (auto s = app.state<mic::MicState>()) s->pages_gone(gone);
  }
};

}  // namespace

void install_shell(platform::CoreApp& app, const CommandTable& table) {
  app.manage(std::make_shared<mic::MicState>());
  app.add_service(std::make_unique<MicPages>());
  connect_areas(app);
  app.handlers.invoke = [&table](platform::CoreApp& a, platform::Invocation& inv) { return dispatch(table, a, inv); };
  app.handlers.menu = handlers::on_menu_event;
  app.handlers.setup = setup_hook;
  app.handlers.window_event = handlers::on_window_event;
  app.handlers.run_event = handlers::on_run_event;
}

}  // namespace wux
