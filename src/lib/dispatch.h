#pragma once
#include "platform/commands.h"
#include "platform/core.h"

namespace wux {

// The invoke handler: finds the command by its exact name and answers the call once.
// Sync commands run here on the main thread; async ones are handed to the runtime and
// decoded there. False only when the name is not in the table.
bool dispatch(const CommandTable& table, platform::CoreApp& app, platform::Invocation& inv);

// Installs the channel-argument resolver for this process.
void install_channel_resolver();

}  // namespace wux
