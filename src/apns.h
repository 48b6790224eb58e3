#pragma once
// Push registration and clicks on push notifications: the device token (lower-case hex)
// goes to the page as `apns-token` and answers `get_apns_token`; each clicked
// notification's payload is queued, brings the main window forward and goes to the page as
// `apns-notification-clicked`, and the page takes queued payloads one at a time.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace wux::platform {
class App;
}

namespace wux::apns {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::apns::macos";

// Sets push registration up once per application; later calls do nothing (main thread).
void init(platform::App& app);

// Command `get_apns_token`: the latest device token, none before the first registration.
std::optional<std::string> latest_token(platform::App& app);
// Command `take_pending_apns_click`: the oldest queued click payload, or null.
ordered_json take_pending_click(platform::App& app);

// Each byte as two lower-case hex digits.
std::string token_hex(std::string_view bytes);

}  // namespace wux::apns
