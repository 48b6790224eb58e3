#pragma once
// The window's three standard titlebar buttons (close 0, minimize 1, zoom 2) and the strip
// that holds them, where the platform draws them itself. Frames are in points, in the
// platform's bottom-up window coordinates. Linux has no such buttons: its windows give none.
#include <optional>

namespace wux::platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

class TitlebarButtons {
 public:
  virtual ~TitlebarButtons() = default;
  // The button's frame in the buttons' common superview; none when the window lacks it.
  virtual std::optional<Rect> button(int which) const = 0;
  // The superview of the buttons' superview; none when there is no such view.
  virtual std::optional<Rect> container() const = 0;
  virtual Rect window_frame() const = 0;
  virtual void set_container_frame(Rect r) = 0;
  virtual void set_button_origin(int which, double x, double y) = 0;
};

}  // namespace wux::platform
