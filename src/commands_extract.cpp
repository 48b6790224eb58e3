#include "src/lib/command_table.h"

namespace wux {

void register_extract_commands(CommandTable& t) {}

}  // namespace wux
