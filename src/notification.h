#pragma once
// Brings the main window to the front from any thread: the work is posted to the main
// thread and awaited there, so windows are only ever touched on the main thread.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wux::platform {
class App;
}

namespace wux::notification {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::notification";

// Runs task on the main thread and waits for its result (at once when already there).
Status run_on_main_thread_with_result(platform::App& app, std::function<Status()> task);
// Closes the companion window and brings the main window forward; any thread.
Status activate_main_window_handle(platform::App& app);
// Shows, unminimises and focuses the main window and activates the application (main thread).
void activate_window_cocoa(platform::App& app);
// Brings the main window forward again `delays` milliseconds (ascending) after the call,
// from a task of the runtime that reaches the main thread at each delay; returns at once.
void schedule_restore_main_webview_interaction_state(platform::App& app, std::vector<std::uint64_t> delays);

}  // namespace wux::notification
