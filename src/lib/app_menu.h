#pragma once
// The application menu: "Wux" (About, Quit), "Edit" (the standard editing items) and
// "Help" (the service's three pages). Only the quit item follows the UI language.
#include <memory>
#include <string_view>

#include "platform/menu.h"

namespace wux::platform {
class App;
}

namespace wux {

std::shared_ptr<platform::Menu> build_app_menu(platform::App& app);
// Renames the item `app-quit` after a language switch.
void refresh_app_menu_quit_text(platform::App& app);
// The page a Help item opens, or empty for any other id.
std::string_view help_url(std::string_view item_id);
// Opens the page of a Help item in the default browser; false for any other id. A failure,
// also one the desktop's opener reports after it started, is logged (from the opener's
// thread then).
bool open_help_item(std::string_view item_id);

}  // namespace wux
