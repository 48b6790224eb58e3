#pragma once
// The update-available notification: a system notification in the UI language with one
// action, and a listener thread per notification that waits for the user's answer and, on
// an activation, brings the main window forward and tells the page. Notifications shown
// one after another stand side by side, each with its own listener.
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::platform {
class App;
}

namespace wux::update_notification {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::update_notification";
inline constexpr std::string_view kListenerThread = "wux-update-notification";

// The body template of the current language with every "{version}" replaced in one pass;
// the version is escaped for the notification servers' body markup.
std::string body_text(std::string_view version);
// The body markup's escape of a text: & < > " ' as entities.
std::string markup_escape(std::string_view text);

// Command `show_update_notification` (main thread).
Status show_update_notification(platform::App& app, std::string_view version);

}  // namespace wux::update_notification
