#pragma once
// The page's question for the default web browser, which has no answer on this platform.
#include <string_view>

#include "base/json.h"

namespace wux::browser {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::browser";

// `is_ie` false and `prog_id` null, in this order.
ordered_json detect_default_browser();

}  // namespace wux::browser
