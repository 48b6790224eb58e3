#pragma once
// The install id: the first candidate the page offers becomes the device's id for good.
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::platform {
class App;
}

namespace wux::install_id {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::install_id";

Result<std::string> get_or_create_install_id(platform::App& app, std::string_view candidate);

}  // namespace wux::install_id
