#pragma once
// The card's small controls: a top-down container and the three button kinds (the close
// button, a file's name, "Add to Chat"). Every button shows the pointing hand while enabled.
#include <memory>
#include <string>
#include <string_view>

#include "XNotificationKit/Host.h"

namespace xnk {

// A top-down container with a frame.
ViewRef FlippedView(Rect frame);

// A borderless button that shows the system symbol `symbolName`; without such a symbol it
// shows no image and still takes clicks.
ViewRef IconButton(Host& host, std::string_view symbolName, double pointSize, FontWeight weight, Color color);

// A borderless, left-aligned, tail-truncating text button; the tooltip is the whole title.
ViewRef FileNameButton(std::string_view title);

// The filled, rounded accent button with an enabled and a disabled look.
class PurpleButton {
 public:
  static constexpr Color baseColor = Color::srgb(124, 58, 237);

  PurpleButton(Host& host, std::string title);
  const ViewRef& view() const { return view_; }
  const std::string& buttonTitle() const { return buttonTitle_; }

  bool isEnabled() const { return view_->enabled; }
  // Sets the state, refreshes the look and has the host update the cursor over it.
  void setEnabled(bool enabled);
  // The title's width in the system font 12 points medium, rounded up, plus 24; 24 high.
  Size intrinsicContentSize() const;

 private:
  void refreshAppearance();

  Host& host_;
  std::string buttonTitle_;
  ViewRef view_;
};

}  // namespace xnk
