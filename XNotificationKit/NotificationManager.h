#pragma once
// The stack of cards on screen: one card per payload under the ones already shown, at most
// `maxStack` (the oldest goes), a time-out per card unless it is persistent, and the routing
// of the cards' actions. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "XNotificationKit/FileNotificationPayload.h"
#include "XNotificationKit/Host.h"
#include "XNotificationKit/NotificationPanel.h"

namespace xnk {

struct NotificationConfig {
  double width = 360;
  double spacing = 10;
  std::int64_t maxStack = 3;
  double duration = 5;

  static NotificationConfig defaultConfig() { return {}; }
};

// The wait of a time-out of `seconds`, in whole nanoseconds: NaN and negative become 0, a
// value past the longest wait becomes the longest.
std::uint64_t timeout_nanoseconds(double seconds);

class NotificationManager final : public std::enable_shared_from_this<NotificationManager> {
 public:
  static std::shared_ptr<NotificationManager> make(std::shared_ptr<Host> host, NotificationConfig config);
  ~NotificationManager();

  const std::vector<NotificationPanelRef>& panels() const { return panels_; }
  NotificationConfig defaultConfig;
  std::function<void(const std::string&)> onAction;

  void show(FileNotificationPayload payload, std::optional<NotificationConfig> config, bool persistent);
  void dismiss(const NotificationPanelRef& panel);
  void dismissAll();

 private:
  NotificationManager(std::shared_ptr<Host> host, NotificationConfig config);
  void handleCardAction(const NotificationPanelRef& panel, bool persistent, double duration, const std::string& text);
  void scheduleAutoClose(const NotificationPanelRef& panel, double duration);
  void refreshCursorAfterPanelClose();

  std::shared_ptr<Host> host_;
  std::vector<NotificationPanelRef> panels_;
  std::map<const NotificationPanel*, TaskRef> autoCloseTasks_;
};

}  // namespace xnk
