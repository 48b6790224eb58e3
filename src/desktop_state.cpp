#include "src/desktop_state.h"

#include <memory>

#include "platform/app.h"

namespace wux {

DesktopState& desktop_state(platform::App& app) {
  if (auto s = app.state<DesktopState>()) return *s;
  // A second thread that raced here loses its copy; both see the one that was managed.
  app.manage(std::make_shared<DesktopState>());
  return *app.state<DesktopState>();
}

}  // namespace wux
