#include "src/lib/command_table.h"

namespace wux {

void register_tools_commands(CommandTable& t) {}

}  // namespace wux
