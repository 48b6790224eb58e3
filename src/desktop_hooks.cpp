#include "src/desktop_hooks.h"


namespace wux {
namespace {
std::shared_ptr<DesktopHooks>& slot() {
  static std::shared_ptr<DesktopHooks> hooks = std::make_shared<DesktopHooks>();
  return hooks;
}
}  // namespace

// Installed once at start and called on the main thread only.
DesktopHooks& desktop_hooks() { return *slot(); }

void set_desktop_hooks(std::shared_ptr<DesktopHooks> hooks) {
  slot() = hooks ? std::move(hooks) : std::make_shared<DesktopHooks>();
}

}  // namespace wux
