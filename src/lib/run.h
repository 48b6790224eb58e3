#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/builder.h"

namespace xnk {
class Host;
}

namespace wux {

struct RunOptions {
  std::vector<std::string> args;  // the process's arguments, program path first
  bool headless = false;          // the simulation backend even with a display
  std::string page_socket;        // headless: play the pages over this socket
  std::string sim_control;        // headless: play the user, the desktop and the clock here
  bool virtual_clock = false;     // headless: time moves only when the control socket says
  // Backend other than the simulation (set by main when a desktop backend is built in).
  platform::BackendFactory desktop_backend;
  // The notification kit's desktop host of that backend; made on the main thread before the
  // loop starts. Headless, the kit gets the simulated desktop.
  std::function<std::shared_ptr<xnk::Host>()> notification_host;
};

namespace run {
// The process entry of the library: registers the services and handlers, builds the
// context on its own thread, builds the application and runs its loop. Never returns.
[[noreturn]] void run(RunOptions opts);
// What `--help` and `--version` print, each ending in a line feed.
std::string usage();
std::string version_line();
}  // namespace run

// Pieces of run, exposed for tests.
void on_second_launch(platform::CoreApp& app, const std::vector<std::string>& argv, const std::string& cwd);
bool log_page_filter(log::Level level, std::string_view target);
// Registers the builder's services, state and handlers as the process does.
void configure_builder(platform::Builder& b, const platform::Context& ctx);

}  // namespace wux
