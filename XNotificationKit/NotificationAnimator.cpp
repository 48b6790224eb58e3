/*
 * Only the starting and final states are set here; the movement between them is the panel's own
 * animate.
 */
#include "XNotificationKit/NotificationAnimator.h"

namespace xnk::NotificationAnimator {

void slideIn(const NotificationPanelRef& panel, Rect target, double duration, std::function<void()> completion) {
  const PanelRef& p = panel->panel();
  // Transparent and 20 to the right before it is ordered front, so the card is not seen at its
  // target before the animation.
  p->set_alpha(0);
  p->set_frame({target.x + travel, target.y, target.width, target.height}, false);
  p->make_key_and_order_front();
  p->animate(duration, Timing::EaseOut, target, 1.0, [completion = std::move(completion)] {
    if (completion) completion();
  });
}

void slideOut(const NotificationPanelRef& panel, double duration, std::function<void()> completion) {
  const PanelRef p = panel->panel();
  Rect target = p->frame();
  target.x += travel;
  p->animate(duration, Timing::EaseIn, target, 0.0, [p, completion = std::move(completion)] {
    p->order_out();
    // Alpha returns to 1 only after order_out; the other way round the faded card would reappear
    // for a moment.
    p->set_alpha(1.0);
    if (completion) completion();
  });
}

}  // namespace xnk::NotificationAnimator
