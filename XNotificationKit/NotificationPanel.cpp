/*
 * Joins a card to a host panel of matching size and computes where panels stand. Action texts pass
 * from the card through the panel's `onAction` to whoever set it, and the layout functions derive
 * each place from the panel before it.
 */
#include "XNotificationKit/NotificationPanel.h"

namespace xnk {

std::shared_ptr<NotificationPanel> NotificationPanel::make(Host& host, FileNotificationPayload payload, double width) {
  std::shared_ptr<NotificationPanel> p(new NotificationPanel());
  // Height first: the next line moves the payload away.
  const double height = NotificationCardView::requiredHeight(payload, width);
  p->cardView_ = NotificationCardView::make(host, std::move(payload), width);
  p->panel_ = host.make_panel({0, 0, width, height}, p->cardView_->takeView());
  // Weak, because the panel owns the card and the card owns this handler.
  std::weak_ptr<NotificationPanel> weak = p;
  p->cardView_->onAction = [weak](const std::string& text) {
    auto self = weak.lock();
    if (!self || !self->onAction) return;
    auto handler = self->onAction;
    handler(text);
  };
  return p;
}

Rect NotificationLayout::position(Host& host, const NotificationPanel& panel, std::size_t index,
                                  const std::vector<NotificationPanelRef>& panels, double spacing) {
  const Rect current = panel.frame();
  const auto visible = host.main_screen_visible_frame();
  if (!visible) return current;
  const double w = current.width, h = current.height;
  const double x = visible->max_x() - w - margin;
  // Here y grows upward. In a visible area of 1440 × 900 at the origin, a 360 × 144 card gets x =
  // 1064 and y = 740; a second one at spacing 10 gets y = 740 - 10 - 144 = 586.
  const double y = index == 0 ? visible->max_y() - h - margin : panels[index - 1]->frame().y - spacing - h;
  return {x, y, w, h};
}

void NotificationLayout::reflow(Host& host, const std::vector<NotificationPanelRef>& panels, double spacing,
                                bool animated) {
  // Order matters: each place is computed from the frame just given to the panel before.
  for (std::size_t i = 0; i < panels.size(); ++i) {
    const Rect target = position(host, *panels[i], i, panels, spacing);
    if (animated)
      panels[i]->panel()->animate(0.25, Timing::EaseInEaseOut, target, std::nullopt, nullptr);
    else
      panels[i]->panel()->set_frame(target, true);
  }
}

}  // namespace xnk
