/*
 * Looks up the desktop flags through the application that owns them.
 */
#include "src/desktop_state.h"

#include "platform/app.h"

namespace wux {

// The reference is borrowed: don't keep it beyond `app`.
DesktopState& desktop_state(platform::App& app) { return *app.shared_state<DesktopState>(); }

}  // namespace wux
