#pragma once
// The plugin services registered after single-instance and logging, in their order:
// cors-fetch, opener, dialog, deep-link, fs, os, updater, process, autostart; then the
// framework's own areas (app, event, window, webview, menu, tray, path, image, resources).
#include <memory>
#include <vector>

#include "platform/core.h"

namespace wux::platform {

struct PluginOptions {
  // The arguments the launch-at-login entry starts the executable with.
  std::vector<std::string> autostart_args{"--autostart"};
};

std::vector<std::unique_ptr<Service>> make_plugin_services(const Context& ctx, const PluginOptions& opts);

}  // namespace wux::platform
