/*
 * Supplies the plugin settings and the start-up scripts of the application context.
 * startup_scripts copies the embedded texts in a fixed order and then edits two of them by
 * position, so the order of its file list is part of how it works.
 */
#include "context/plugin_config.h"

#include <stdexcept>

#include "platform/services/plugin_services.h"

namespace wux::context {

namespace generated {
std::string_view embedded_text(std::string_view name);
}

#ifndef WUX_UPDATER_ENDPOINT
#define WUX_UPDATER_ENDPOINT "https://update.davrel.app/wuxagent/latest.json"
#endif
#ifndef WUX_UPDATER_PUBKEY
#define WUX_UPDATER_PUBKEY ""
#endif

json plugin_settings() {
  json p = json::object();
  p["deep-link"] = json{{"desktop", json{{"schemes", json::array({std::string(kDeepLinkScheme)})}}}};
  p["updater"] = json{{"endpoints", json::array({WUX_UPDATER_ENDPOINT})},
                      {"pubkey", WUX_UPDATER_PUBKEY},
                      {"active", true},
                      {"dialog", false}};
  return p;
}

ordered_json os_info() { return platform::os_info(); }

// Keeps the same order as the file list in startup_scripts; a script added to one needs the same
// place in the other.
const std::vector<std::string>& startup_script_names() {
  static const std::vector<std::string> names{"core", "autostart", "cors-fetch", "deep-link", "dialog", "fs",
                                              "log",  "opener",    "os",         "process",   "updater"};
  return names;
}

std::vector<std::string> startup_scripts() {
  static const char* const files[] = {"01-core.js",  "02-autostart.js", "03-cors-fetch.js", "04-deep-link.js",
                                      "05-dialog.js", "06-fs.js",        "07-log.js",        "08-opener.js",
                                      "09-os.js",     "10-process.js",   "11-updater.js"};
  std::vector<std::string> out;
  for (const char* f : files) {
    const std::string_view text = generated::embedded_text(f);
    // An empty text counts as missing, and the exception ends the building of the context.
    if (text.empty()) throw std::runtime_error(std::string("missing start-up script ") + f);
    out.emplace_back(text);
  }
  // Joined to the first script instead of added as an element, which would shift the index used
  // below.
  out[0] = std::string(generated::embedded_text("ipc_script.js")) + "\n" + out[0];
  constexpr std::string_view marker = "/*@OS_INFO@*/{}";
  // Index 8 is `09-os.js`. The marker includes the `{}` after the comment, so the real object
  // takes the place of the empty one; without the marker the script stays as it is.
  if (const auto at = out[8].find(marker); at != std::string::npos) out[8].replace(at, marker.size(), dump_compact(os_info()));
  return out;
}

}  // namespace wux::context
