/*
 * Moves the three window buttons into a strip along the window's top edge. Each check that gives
 * up returns before the first change.
 */
#include "src/titlebar.h"

#include "platform/titlebar_buttons.h"

namespace wux::titlebar {

double position_macos_traffic_lights(platform::TitlebarButtons& window) {
  const auto close = window.button(0), mini = window.button(1), zoom = window.button(2);
  if (!close || !mini || !zoom) return kFallbackRight;
  const double spacing = mini->x - close->x;
  if (!(spacing > 0)) return kFallbackRight;
  auto container = window.container();
  if (!container) return kFallbackRight;
  const platform::Rect frame = window.window_frame();
  container->height = kStripHeight;
  // Here y counts from the bottom: a 700-high frame puts the strip at 668.
  container->y = frame.height - kStripHeight;
  window.set_container_frame(*container);
  for (int i = 0; i < 3; ++i) {
    // Each button keeps its size; only its origin moves.
    const double h = window.button(i).value_or(platform::Rect{}).height;
    window.set_button_origin(i, kLeftInset + i * spacing, (kStripHeight - h) * 0.5);
  }
  // With spacing 20 and a 14-wide zoom button: 12 + 40 + 14 = 66.
  return kLeftInset + 2 * spacing + zoom->width;
}

}  // namespace wux::titlebar
