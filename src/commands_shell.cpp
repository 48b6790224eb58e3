/*
 * Registers two small synchronous commands, a greeting built from the given name and a switch for
 * whether the main window can be maximized.
 */
#include "platform/app.h"
#include "src/lib/commands.h"

namespace wux {

void register_shell_commands(CommandTable& t) {
  t.sync<std::string>("greet", {"name"}, [](Call&, std::string name) -> Reply {
    return ordered_json("Hello, " + name + "! You've been greeted from C++!");
  });

  t.sync<bool>("set_main_window_maximizable", {"maximizable"}, [](Call& c, bool on) -> Reply {
    auto w = c.app.window("main");
    // Without the window the page gets an error, not a null that reads as success.
    if (!w) return Err("main window not found");
    WUX_TRY(w->set_maximizable(on));
    return ordered_json(nullptr);
  });
}

}  // namespace wux
