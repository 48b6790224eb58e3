#pragma once
// The page's side of the notification panel kit: the show and dismiss commands hand the
// page's card requests to the kit, and the action callback hands each card action back to
// the page as `xnk:notification-action`. An add-to-chat also brings the main window forward
// and repairs its web view's interaction state, since the cards never activate the app.
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::platform {
class App;
}

namespace wux::kit_notification {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::kit_notification";

// Hands the payload text to the kit unparsed; refuses a payload holding a NUL byte.
Status show(std::string_view payload, bool persistent);
void dismiss_all();

// What the kit carries back to the callback as its context.
struct AppHandle {
  platform::App* app;
};

// The kit's action callback: `context` is an AppHandle, `action` a NUL-terminated text.
extern "C" void on_notification_action(void* context, const char* action);

// Initialises the kit with the shell's card settings and registers the action callback
// with a heap copy of the application handle that lives until the process ends.
void init_kit(platform::App& app);

}  // namespace wux::kit_notification
