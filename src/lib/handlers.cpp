#include "src/lib/handlers.h"

namespace wux::handlers {

void on_menu_event(platform::CoreApp&, const std::string&) {}
void on_window_event(platform::CoreApp&, const platform::WindowRef&, const platform::WindowEvent&) {}
void on_run_event(platform::CoreApp&, const platform::RunEvent&) {}

}  // namespace wux::handlers
