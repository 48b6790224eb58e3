#include "src/lib/command_table.h"

namespace wux {

void register_store_commands(CommandTable& t) {}

}  // namespace wux
