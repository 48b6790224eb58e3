#pragma once
// The main window's titlebar buttons, laid out in a strip along the top edge, and where
// they end, which the page reads to keep its own titlebar content clear of them.
#include "base/result.h"

namespace wux::platform {
class TitlebarButtons;
}

namespace wux::titlebar {

inline constexpr double kStripHeight = 32.0;
inline constexpr double kLeftInset = 12.0;
inline constexpr double kFallbackRight = 76.0;

// Managed state: the buttons' right edge after the first layout.
struct TitlebarMetrics {
  double traffic_lights_right = kFallbackRight;
};

// Re-lays the close, minimise and zoom buttons; gives the zoom button's right edge, or
// 76 without changing anything when they cannot be laid out.
double position_macos_traffic_lights(platform::TitlebarButtons& window);

}  // namespace wux::titlebar
