#include "src/lib/command_table.h"

namespace wux {

void register_desktop_commands(CommandTable& t) {}

}  // namespace wux
