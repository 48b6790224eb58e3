#pragma once
// The content of one notification panel: a rounded, shadowed card with a close button, a
// header text, the list of files and "Add to Chat". Every user action becomes one short
// JSON text handed to `onAction`.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "XNotificationKit/CardButtons.h"
#include "XNotificationKit/FileNotificationPayload.h"
#include "XNotificationKit/FileRowView.h"
#include "XNotificationKit/Host.h"

namespace xnk {

// The card is also its list's row source: a row's view is made when it first comes into view
// (the card makes the first screenful and one more). It shows what it would have shown had it
// been made with the card: what was at each file's path when the card was made decides the
// file's icon, so the card looks once at every path as it is made.
class NotificationCardView final : public RowOwner,
                                   public RowList,
                                   public std::enable_shared_from_this<NotificationCardView> {
 public:
  static constexpr double rowHeight = 34;
  static constexpr int maxVisibleRows = 5;
  static constexpr double headerHeight = 36;
  static constexpr double footerHeight = 44;
  static constexpr double listTopPadding = 4;
  static constexpr double listBottomPadding = 6;
  // Rows made with the card: the visible ones and a screenful below them.
  static constexpr int rowsMadeFirst = 2 * maxVisibleRows;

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
  // The list's document view, whose rows this card makes at `width`.
  void attachRows(const ViewRef& document, double width);
  Host& host() const { return host_; }

  // Target-action entry points of the controls.
  void handleDismiss();
  void handleFileNameClick(View& sender) override;
  void handleCheckboxToggle(View& sender) override;
  void handleAddToChatMulti();

  // RowList
  std::size_t row_count() const override { return payload_.files.size(); }
  double row_height() const override { return rowHeight; }
  View* row(std::size_t i) override;
  View* made_row(std::size_t i) const override;
  Unmade unmade(std::size_t i) const override;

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
  std::weak_ptr<View> rowsDocument_;
  double rowWidth_ = 0;
  std::vector<View*> rowViews_;  // by row: its view once made (the document view holds it)
  std::vector<ItemState> states_;  // by row: what was at its path when the card was made
  ViewRef built_;
};

namespace CardContentLayout {
// Lays the card's content out in `content`, the card being the target of every control.
void populate(View& content, NotificationCardView& owner);
}

}  // namespace xnk
