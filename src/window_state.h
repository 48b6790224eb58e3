#pragma once
// The main window's saved size under the device key `window_state`: written after a
// resize, read at start, and queried and cleared by the page.
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/app.h"

namespace wux::window_state {

// A stored size: an object with the numbers `width` and `height` (each exactly once,
// other keys ignored) or an array of exactly the two numbers. Nothing else is usable.
std::optional<platform::LogicalSize> parse(std::string_view text);
// Compact JSON with `width` first, the numbers in floating-point notation.
std::string to_json(platform::LogicalSize size);
// Whether a size this large (logical) is kept: wider than 400 or taller than 600.
bool worth_saving(platform::LogicalSize size);

// The largest side (logical) a stored size may give when no monitor is known.
inline constexpr double kNoMonitorLimit = 7680;
// The size a stored one restores to: none when a side is not a positive finite number (a
// damaged record), else each side bounded to the monitor's work area (its whole frame when
// it reports no work area), so a damaged record can never ask for a window the desktop
// cannot draw.
std::optional<platform::LogicalSize> restorable(platform::LogicalSize saved, const std::optional<platform::Monitor>& m);

// The scale factor a window reports, 1.0 when the query fails or gives no usable number.
double scale_or_one(const platform::Window& w);

// The physical position that centres a window of `size` logical points on the monitor's
// full frame. Computed in 64 bits and saturated to 32, so no stored size can overflow it.
platform::PhysicalPosition centred_on(const platform::Monitor& m, platform::LogicalSize size);

// Commands.
bool has_window_state(platform::App& app);
Status clear_window_state(platform::App& app);

}  // namespace wux::window_state
