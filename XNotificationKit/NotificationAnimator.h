#pragma once
// Brings a card in (fading in while sliding 20 points to the left) and takes it out
// (fading out while sliding 20 points to the right).
#include <functional>

#include "XNotificationKit/Host.h"
#include "XNotificationKit/NotificationPanel.h"

namespace xnk::NotificationAnimator {

inline constexpr double travel = 20;

void slideIn(const NotificationPanelRef& panel, Rect target, double duration = 0.3,
             std::function<void()> completion = nullptr);
// After the slide-out the panel is off screen, at alpha 1, 20 points right of where it was.
void slideOut(const NotificationPanelRef& panel, double duration = 0.25, std::function<void()> completion = nullptr);

}  // namespace xnk::NotificationAnimator
