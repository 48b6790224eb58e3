#pragma once
// Modules beside the executable (wux-gtk.so, wux-audio.so, wux-extract.so): parts that need
// large libraries are loaded when first used, so a start does not map what it may never use.
// A module takes the framework's symbols from the executable.
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::platform {

// The folder of the running executable ("." when it cannot be read).
std::string executable_dir();

// Opens the module `file` in the executable's folder (kept open for the process's life) and
// gives its entry `symbol`, or why it could not.
Result<void*> module_entry(std::string_view file, const char* symbol);

}  // namespace wux::platform
