#pragma once
// The application's page commands, family by family.
#include "platform/commands.h"

namespace wux {

// Every family adds its commands here; the table is built once at start.
void register_shell_commands(CommandTable&);
void register_store_commands(CommandTable&);
void register_extract_commands(CommandTable&);
void register_tools_commands(CommandTable&);
void register_desktop_commands(CommandTable&);
void register_mic_commands(CommandTable&);
void register_notification_commands(CommandTable&);
void register_live_upload_commands(CommandTable&);

// The process's table with every family registered.
const CommandTable& command_table();

}  // namespace wux
