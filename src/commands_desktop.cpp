/*
 * Binds the page's desktop command names to the tray, notification, pet window, title bar, window
 * state and browser modules. Each handler takes the application from its call, runs one module
 * function and shapes the outcome into a reply. Operations that return nothing answer with JSON
 * null, while the others pass on a value or an error. The handlers hold no state of their own.
 */
#include "platform/app.h"
#include "src/browser.h"
#include "src/lib/commands.h"
#include "src/notification.h"
#include "src/pet_window.h"
#include "src/system_tray.h"
#include "src/titlebar.h"
#include "src/window_state.h"

namespace wux {
void register_desktop_commands(CommandTable& t) {
  t.sync<bool>("hide_main_window_to_tray", {"remember"}, [](Call& c, bool remember) -> Reply {
    return null_or(system_tray::hide_main_window_to_tray(c.app, remember));
  });
  t.sync<bool>("quit_from_close_dialog", {"remember"}, [](Call& c, bool remember) -> Reply {
    return null_or(system_tray::quit_from_close_dialog(c.app, remember));
  });
  t.sync<bool>("set_update_installing", {"installing"}, [](Call& c, bool installing) -> Reply {
    system_tray::set_update_installing(c.app, installing);
    return ordered_json(nullptr);
  });
  // Goes straight to quit_app, without the remember choice that quit_from_close_dialog passes
  // along.
  t.sync<>("pet_quit", {}, [](Call& c) -> Reply {
    system_tray::quit_app(c.app);
    return ordered_json(nullptr);
  });
  t.sync<>("activate_main_window", {}, [](Call& c) -> Reply {
    return null_or(notification::activate_main_window_handle(c.app));
  });
  // Unlike activate_main_window, this has no result to pass on, so its reply is null whatever
  // restore_main_window did.
  t.sync<>("pet_open_main_window", {}, [](Call& c) -> Reply {
    system_tray::restore_main_window(c.app);
    return ordered_json(nullptr);
  });
  t.sync<>("pet_prepare", {}, [](Call& c) -> Reply { return null_or(pet_window::pet_prepare(c.app)); });
  t.sync<>("pet_window_ready", {}, [](Call& c) -> Reply {
    auto r = pet_window::window_ready(c.app);
    // Must precede the dereference below: an error leaves the handler here, and only a success has
    // a value to read.
    WUX_TRY(r);
    return ordered_json(*r);
  });
  t.sync<>("pet_status", {}, [](Call& c) -> Reply { return pet_window::link_json(pet_window::status(c.app)); });
  t.sync<>("pet_detach", {}, [](Call& c) -> Reply { return null_or(pet_window::detach(c.app)); });
  t.sync<>("pet_close", {}, [](Call& c) -> Reply {
    pet_window::close_command(c.app);
    return ordered_json(nullptr);
  });
  t.sync<>("get_titlebar_metrics", {}, [](Call& c) -> Reply {
    // The metrics are looked up at call time, so a call made before they are registered gets an
    // error, not a made-up width.
    auto m = c.app.state<titlebar::TitlebarMetrics>();
    if (!m) return Err("state not managed for command get_titlebar_metrics: TitlebarMetrics");
    ordered_json o = ordered_json::object();
    // The page reads this camel-case key, so renaming the C++ field must not change it.
    o["trafficLightsRight"] = m->traffic_lights_right;
    return o;
  });
  t.sync<>("has_window_state", {}, [](Call& c) -> Reply { return ordered_json(window_state::has_window_state(c.app)); });
  // Its write may wait on the device database's lock.
  t.quick_on<>("device", "clear_window_state", {},
               [](Call& c) -> Reply { return null_or(window_state::clear_window_state(c.app)); });
  t.sync<>("detect_default_browser", {}, [](Call&) -> Reply { return browser::detect_default_browser(); });
}

}  // namespace wux
