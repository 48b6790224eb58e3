#include "platform/services/plugins.h"

namespace wux::platform {

std::vector<std::unique_ptr<Service>> make_plugin_services(const Context&, const PluginOptions&) { return {}; }

}  // namespace wux::platform
