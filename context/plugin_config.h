#pragma once
// The plugin section of the application context and the page start-up scripts.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace wux::context {

inline constexpr std::string_view kDeepLinkScheme = "davrel";

// The two plugin entries: "deep-link" (the desktop scheme list) and "updater" (endpoint, key).
json plugin_settings();

// The operating system's facts that the os script carries (os_type, platform, family, version,
// arch, exe_extension, eol).
ordered_json os_info();

// The eleven start-up scripts, in order: the framework's (its IPC layer, then the global API
// object), launch at login, the fetch bridge, deep links, dialogs, file system, logging, the
// opener, operating-system information, process control, the updater.
std::vector<std::string> startup_scripts();

// The name of each start-up script's plugin, in the same order ("core" first).
const std::vector<std::string>& startup_script_names();

}  // namespace wux::context
