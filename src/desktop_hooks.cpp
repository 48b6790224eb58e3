#include "src/desktop_hooks.h"

#include "src/lib/app_menu.h"
#include "src/pet_window.h"
#include "src/system_tray.h"

namespace wux {
namespace {

// The desktop integration's answers to the data store and the language switch.
struct DesktopIntegration final : DesktopHooks {
  void pet_close(platform::App& app) override { pet_window::close(app); }
  Status pet_prepare(platform::App& app) override { return pet_window::pet_prepare(app); }
  void refresh_tray_menu(platform::App& app) override { system_tray::refresh_tray_menu(app); }
  void refresh_app_menu_quit_text(platform::App& app) override { wux::refresh_app_menu_quit_text(app); }
};

std::shared_ptr<DesktopHooks>& slot() {
  static std::shared_ptr<DesktopHooks> hooks = std::make_shared<DesktopIntegration>();
  return hooks;
}
}  // namespace

// Installed once at start and called on the main thread only.
DesktopHooks& desktop_hooks() { return *slot(); }

void set_desktop_hooks(std::shared_ptr<DesktopHooks> hooks) {
  slot() = hooks ? std::move(hooks) : std::make_shared<DesktopIntegration>();
}

}  // namespace wux
