#pragma once
// The shell's window, run and menu handlers. Their bodies belong to the desktop
// integration; until it fills them the framework's defaults stand.
#include <string>

#include "platform/core.h"

namespace wux::handlers {

void on_menu_event(platform::CoreApp& app, const std::string& item_id);
void on_window_event(platform::CoreApp& app, const platform::WindowRef& window, const platform::WindowEvent& ev);
void on_run_event(platform::CoreApp& app, const platform::RunEvent& ev);

}  // namespace wux::handlers
