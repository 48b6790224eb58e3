/*
 * Builds the command table on the first call by handing one table to each family's register
 * function; later calls return that same table.
 */
#include "src/lib/commands.h"

namespace wux {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_shell_commands(t);
    register_store_commands(t);
    register_extract_commands(t);
    register_tools_commands(t);
    register_desktop_commands(t);
    register_mic_commands(t);
    register_notification_commands(t);
    register_live_upload_commands(t);
    return t;
  }();
  return table;
}

}  // namespace wux
