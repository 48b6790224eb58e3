#include "src/lib/install.h"

#include <memory>

#include "src/lib/dispatch.h"
#include "src/lib/handlers.h"
#include "src/lib/run.h"
#include "src/mic/state.h"

namespace wux {

void install_shell(platform::CoreApp& app, const CommandTable& table) {
  app.manage(std::make_shared<mic::MicState>());
  app.handlers.invoke = [&table](platform::CoreApp& a, platform::Invocation& inv) { return dispatch(table, a, inv); };
  app.handlers.menu = handlers::on_menu_event;
  app.handlers.setup = setup_hook;
  app.handlers.window_event = handlers::on_window_event;
  app.handlers.run_event = handlers::on_run_event;
}

}  // namespace wux
