#pragma once
// The companion window `pet`: a small transparent window that shows the page's companion
// view while the main window is away, its ready handshake with that page, its link state
// published to the main page, and its saved position.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "src/desktop_state.h"

namespace wux::platform {
class App;
}

namespace wux::pet_window {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::pet_window";
inline constexpr std::string_view kLabel = "pet";
inline constexpr double kWidth = 320, kHeight = 240;
// A pending move is saved once this long has passed since the last save.
inline constexpr std::uint64_t kFlushIntervalMs = 500;

ordered_json link_json(const PetLink& link);
// A stored `pet_position`: an object with the numbers `x` and `y` exactly once each.
std::optional<PetPosition> parse_position(std::string_view text);
std::string position_json(const PetPosition& p);

// Where a new companion window goes: the saved position when its centre lies on a
// display's work area, else 24 points inside the main display's bottom-right corner.
PetPosition placement(platform::App& app);

void open_if_enabled(platform::App& app);
Status pet_prepare(platform::App& app);
Status open(platform::App& app);
void close(platform::App& app);
// Creates the hidden window (run by the creation task on the blocking pool).
Status build_window(platform::App& app);

void publish_link_inner(platform::App& app, bool ready, bool visible, bool advance_generation);
void flush_position(platform::App& app);
// The shell's handling of the companion's events.
void on_moved(platform::App& app, double scale, std::int32_t x, std::int32_t y);
void on_destroyed(platform::App& app);

// Commands.
Result<bool> window_ready(platform::App& app);
PetLink status(platform::App& app);
Status detach(platform::App& app);
void close_command(platform::App& app);

}  // namespace wux::pet_window
