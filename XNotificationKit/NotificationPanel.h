#pragma once
// One card on screen, and where cards go: stacked downward from the top right corner of
// the main screen's visible area, 16 points in from its right and top edges.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "XNotificationKit/FileNotificationPayload.h"
#include "XNotificationKit/Host.h"
#include "XNotificationKit/NotificationCardView.h"

namespace xnk {

class NotificationPanel final : public std::enable_shared_from_this<NotificationPanel> {
 public:
  // A hidden panel at the origin, exactly as tall as its card.
  static std::shared_ptr<NotificationPanel> make(Host& host, FileNotificationPayload payload, double width);

  const std::shared_ptr<NotificationCardView>& cardView() const { return cardView_; }
  const PanelRef& panel() const { return panel_; }
  std::function<void(const std::string&)> onAction;

  Rect frame() const { return panel_->frame(); }
  void close() { panel_->close(); }

 private:
  NotificationPanel() = default;
  std::shared_ptr<NotificationCardView> cardView_;
  PanelRef panel_;
};
using NotificationPanelRef = std::shared_ptr<NotificationPanel>;

namespace NotificationLayout {
inline constexpr double margin = 16;
// The frame of the panel at `index` of `panels` (oldest first): right-aligned, the first
// one under the top edge, each later one `spacing` below the frame the one before it has
// now. Without a main screen, the panel's current frame.
Rect position(Host& host, const NotificationPanel& panel, std::size_t index,
              const std::vector<NotificationPanelRef>& panels, double spacing);
// Moves every panel to its place, in order; animated: 0.25 s, ease-in-ease-out.
void reflow(Host& host, const std::vector<NotificationPanelRef>& panels, double spacing, bool animated);
}  // namespace NotificationLayout

}  // namespace xnk
