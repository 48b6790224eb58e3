#pragma once
// One place that puts the shell on an application: its managed state, the parts of the
// areas above the store and the language switch that these reach, and its handlers
// (invoke, menu, setup, window and run events), in the order the process uses. The
// process entry and the in-process test harness both call it.
#include "platform/core.h"
#include "src/lib/commands.h"

namespace wux {

void install_shell(platform::CoreApp& app, const CommandTable& table = command_table());

}  // namespace wux
