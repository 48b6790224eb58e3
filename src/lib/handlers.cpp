/*
 * Routes menu, window and run events to the tray, the companion window and the store. Windows are
 * told apart by label, and other labels are ignored. The quit item, the main window's close
 * request and an exit that is not permitted all end in system_tray::handle_close_intent, so the
 * handlers here only hold the event back and leave the decision to it.
 */
#include "src/lib/handlers.h"

#include <cmath>

#include "base/log.h"
#include "src/data_store.h"
#include "src/lib/app_menu.h"
#include "src/pet_window.h"
#include "src/system_tray.h"
#include "src/titlebar.h"
#include "src/window_state.h"

namespace wux::handlers {

void on_menu_event(platform::CoreApp& app, const std::string& item_id) {
  if (item_id == "app-quit") {
    // Quitting from the menu goes through the same close intent as the close button.
    system_tray::handle_close_intent(app);
    return;
  }
  open_help_item(item_id);
}

namespace {

void main_window_event(platform::CoreApp& app, const platform::Window& w, const platform::WindowEvent& ev) {
  using K = platform::WindowEvent::Kind;
  switch (ev.kind) {
    case K::Resized: {
      if (auto* buttons = w.titlebar_buttons()) titlebar::position_macos_traffic_lights(*buttons);
      // The event's size is divided by the window's scale before saving: 1800x1200 at scale 2 is
      // stored as 900x600. Sizes that worth_saving turns down leave the earlier record in place,
      // and a failed write is ignored, as it costs only the remembered size.
      const double scale = window_state::scale_or_one(w);
      const platform::LogicalSize logical{std::round(ev.size.width / scale), std::round(ev.size.height / scale)};
      if (window_state::worth_saving(logical))
        (void)data_store::device_set(app, "window_state", window_state::to_json(logical));
      system_tray::sync_main_window_visibility(app);
      break;
    }
    case K::CloseRequested:
      // Never closed here: the close intent decides.
      ev.prevent();
      system_tray::handle_close_intent(app);
      break;
    case K::Focused:
      system_tray::sync_main_window_visibility(app);
      break;
    default:
      break;
  }
}

// The position is handed on undivided, together with the scale, unlike the main window's size,
// which is converted before it is stored.
void pet_event(platform::CoreApp& app, const platform::Window& w, const platform::WindowEvent& ev) {
  using K = platform::WindowEvent::Kind;
  if (ev.kind == K::Destroyed)
    pet_window::on_destroyed(app);
  else if (ev.kind == K::Moved)
    pet_window::on_moved(app, window_state::scale_or_one(w), ev.position.x, ev.position.y);
}

}  // namespace

void on_window_event(platform::CoreApp& app, const platform::WindowRef& window, const platform::WindowEvent& ev) {
  // The label is read through the reference, so an event without a window has to stop here.
  if (!window) return;
  if (window->label() == "main")
    main_window_event(app, *window, ev);
  else if (window->label() == pet_window::kLabel)
    pet_event(app, *window, ev);
}

void on_run_event(platform::CoreApp& app, const platform::RunEvent& ev) {
  using K = platform::RunEvent::Kind;
  if (ev.kind == K::ExitRequested) {
    // A permitted exit returns without touching the event and so goes ahead; any other is
    // prevented first and then treated like a click on the close button.
    if (system_tray::exit_permitted(app, ev.exit_code)) return;
    ev.prevent_exit();
    system_tray::handle_close_intent(app);
    return;
  }
  if (ev.kind == K::Reopen) {
    // The event's own has-visible-windows flag is not used.
    bool visible = false;
    // A missing window or a failed visibility query leaves the flag false, so both take the
    // restore path rather than the plain show.
    if (auto w = app.window("main"))
      if (auto v = w->is_visible(); v) visible = *v;
    log::info(system_tray::kTarget, "[dock] reopen, main window visible: {}", visible);
    if (visible)
      system_tray::show_main_window(app);
    else
      system_tray::restore_main_window(app);
  }
}

}  // namespace wux::handlers
