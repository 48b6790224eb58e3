/*
 * Builds the plugin services and then the framework's own, in one fixed order, and hands the
 * caller a single list that owns them. Only construction happens here.
 */
#include "platform/services/plugins.h"

#include "platform/services/cors_fetch.h"
#include "platform/services/framework.h"
#include "platform/services/plugin_services.h"
#include "platform/services/updater.h"

namespace wux::platform {

std::vector<std::unique_ptr<Service>> make_plugin_services(const Context&, const PluginOptions& opts) {
  std::vector<std::unique_ptr<Service>> out;
  out.push_back(std::make_unique<CorsFetchService>());
  out.push_back(std::make_unique<OpenerService>());
  out.push_back(std::make_unique<DialogService>());
  out.push_back(std::make_unique<DeepLinkService>());
  out.push_back(std::make_unique<FsService>());
  out.push_back(std::make_unique<OsService>());
  out.push_back(std::make_unique<UpdaterService>());
  out.push_back(std::make_unique<ProcessService>());
  // Of the plugins listed here, this is the one built from the options, with the launch arguments
  // in `opts.autostart_args`.
  out.push_back(std::make_unique<AutostartService>(opts.autostart_args));
  // The framework's own areas follow the plugins; they take no settings.
  for (auto& s : make_framework_services()) out.push_back(std::move(s));
  return out;
}

}  // namespace wux::platform
