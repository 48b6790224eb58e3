#pragma once
// What the data store's commands ask of the desktop integration: the companion window
// and the menus. The base bodies do nothing; the desktop integration's are installed
// from the start, and a test may put its own in their place.
#include <memory>

#include "base/result.h"

namespace wux::platform {
class App;
}

namespace wux {

struct DesktopHooks {
  virtual ~DesktopHooks() = default;
  // pet_window::close
  virtual void pet_close(platform::App&) {}
  // pet_window::pet_prepare
  virtual Status pet_prepare(platform::App&) { return Ok(); }
  // system_tray::refresh_tray_menu
  virtual void refresh_tray_menu(platform::App&) {}
  // system_tray::refresh_app_menu_quit_text
  virtual void refresh_app_menu_quit_text(platform::App&) {}
};

DesktopHooks& desktop_hooks();
// Installs the hooks (null restores the desktop integration's).
void set_desktop_hooks(std::shared_ptr<DesktopHooks> hooks);

}  // namespace wux
