#pragma once
// The notification kit's simulated desktop for a headless application: a SimHost on the
// application's main thread and clock, kept in its managed state, and the control verbs
// that list the cards and click their controls.
#include <memory>

namespace xnk {
class SimHost;
}

namespace wux::platform::sim {

class SimApp;

// Makes the host, installs it as the kit's and registers the `kit.*` verbs; main thread,
// before the setup hook initialises the kit.
std::shared_ptr<xnk::SimHost> install_kit_host(SimApp& app);

}  // namespace wux::platform::sim
