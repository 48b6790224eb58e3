#pragma once
// The main window on the desktop: the close policy and the exit protocol, showing,
// restoring and hiding the main window (handing over to the companion window and back),
// its reported visibility, and the tray icon with its two-item menu.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/menu.h"

namespace wux::platform {
class App;
}

namespace wux::system_tray {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::system_tray";
inline constexpr std::string_view kTrayId = "wux-main-tray";

enum class CloseButtonAction { HideToTray, Quit };

// The answer a stored `close_notice` remembers; none for an absent or null `close_action`,
// any other value, or a text that is not such a record.
std::optional<CloseButtonAction> parse_close_notice(std::string_view text);
std::string close_notice_json(CloseButtonAction action);

// How long the main window's page has to take the close question: past it the close hides
// the window to the tray, and the page takes that question no more.
inline constexpr std::chrono::milliseconds kCloseQuestionBound{3000};

// Exit protocol.
void handle_close_intent(platform::App& app);
Status remember_close_button_action(platform::App& app, CloseButtonAction action);
void quit_app(platform::App& app);
// Whether an exit request with this code passes (else it becomes a close intent).
bool exit_permitted(platform::App& app, std::optional<int> code);

// Main window visibility.
void show_main_window(platform::App& app);
void restore_main_window(platform::App& app);
Status hide_main_window(platform::App& app);
void sync_main_window_visibility(platform::App& app);
void activate_app(platform::App& app);

// Tray.
std::shared_ptr<platform::Menu> build_tray_menu(platform::App& app);
Status init_system_tray(platform::App& app);
void on_tray_menu_event(platform::App& app, const std::string& item_id);
void refresh_tray_menu(platform::App& app);

// Commands.
Status hide_main_window_to_tray(platform::App& app, bool remember);
Status quit_from_close_dialog(platform::App& app, bool remember);
void set_update_installing(platform::App& app, bool installing);

}  // namespace wux::system_tray
