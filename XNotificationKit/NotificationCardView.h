#pragma once
// The content of one notification panel: a rounded, shadowed card with a close button, a
// header text, the list of files and "Add to Chat". Every user action becomes one short
// JSON text handed to `onAction`.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "XNotificationKit/CardButtons.h"
#include "XNotificationKit/FileNotificationPayload.h"
#include "XNotificationKit/FileRowView.h"
#include "XNotificationKit/Host.h"

namespace xnk {

class NotificationCardView final : public RowOwner, public std::enable_shared_from_this<NotificationCardView> {
 public:
  static constexpr double rowHeight = 34;
  static constexpr int maxVisibleRows = 5;
  static constexpr double headerHeight = 36;
  static constexpr double footerHeight = 44;
  static constexpr double listTopPadding = 4;
  static constexpr double listBottomPadding = 6;

  // Builds the card with every file selected.
  static std::shared_ptr<NotificationCardView> make(Host& host, FileNotificationPayload payload, double width);
  // 110 + 34 × the visible rows (one to five).
  static double requiredHeight(const FileNotificationPayload& payload, double width);

  std::function<void(const std::string&)> onAction;

  ViewRef view() const { return root_.lock(); }
  // Hands the root view (which keeps the card) to the panel that shows it.
  ViewRef takeView() { return std::move(built_); }
  const FileNotificationPayload& payloadForLayout() const { return payload_; }
  const std::set<std::string>& selectedIdsSnapshot() const { return selectedIds_; }
  double panelWidth() const { return panelWidth_; }
  void attachAddToChatButton(std::shared_ptr<PurpleButton> button) { addToChatButton_ = std::move(button); }
  Host& host() const { return host_; }

  // Target-action entry points of the controls.
  void handleDismiss();
  void handleFileNameClick(View& sender) override;
  void handleCheckboxToggle(View& sender) override;
  void handleAddToChatMulti();

  // JSON string escaping of the action texts.
  static std::string escapeJSON(std::string_view text);

 private:
  NotificationCardView(Host& host, FileNotificationPayload payload, double width);
  void build();
  void send(const std::string& text) const;

  Host& host_;  // installed for the life of the process
  FileNotificationPayload payload_;
  double panelWidth_;
  std::set<std::string> selectedIds_;
  std::shared_ptr<PurpleButton> addToChatButton_;
  std::weak_ptr<View> root_;  // the root view keeps the card
  ViewRef built_;
};

namespace CardContentLayout {
// Lays the card's content out in `content`, the card being the target of every control.
void populate(View& content, NotificationCardView& owner);
}

}  // namespace xnk
