/*
 * Builds the view tree of one card, makes its file rows on demand and turns clicks into JSON
 * action texts. `make` constructs the card and then builds the tree: root, shadow holder, clipped
 * content, and the controls that `populate` adds. The root view keeps the card alive, while the
 * card refers back to its views weakly or by raw pointer. Ticking a box changes the set of
 * selected ids, which decides both whether the button is enabled and which files its action lists.
 * Every action leaves through `send`.
 */
#include "XNotificationKit/NotificationCardView.h"

#include <algorithm>
#include <cstdio>

namespace xnk {

NotificationCardView::NotificationCardView(Host& host, FileNotificationPayload payload, double width)
    : host_(host), payload_(std::move(payload)), panelWidth_(width) {
  // All ids go in before the tree exists, because `populate` reads this set to decide whether the
  // button starts enabled.
  for (const auto& f : payload_.files) selectedIds_.insert(f.id);
  states_ = itemStates(payload_.files);
}

std::shared_ptr<NotificationCardView> NotificationCardView::make(Host& host, FileNotificationPayload payload,
                                                                 double width) {
  // Building waits until a shared_ptr owns the card: `build` calls shared_from_this, which throws
  // std::bad_weak_ptr inside a constructor.
  std::shared_ptr<NotificationCardView> card(new NotificationCardView(host, std::move(payload), width));
  card->build();
  return card;
}

// 110 is the shadow room (2 × 10) plus header 36, list padding 4 and 6, and footer 44, so a change
// to any of these must be repeated here. Seven files show five rows: 110 + 34 × 5 = 280. An empty
// list still gets one row's height, 144.
double NotificationCardView::requiredHeight(const FileNotificationPayload& payload, double) {
  const long n = static_cast<long>(payload.files.size());
  const long v = std::min<long>(std::max<long>(n, 1), maxVisibleRows);
  return static_cast<double>(110 + 34 * v);
}

void NotificationCardView::build() {
  const double width = panelWidth_;
  const double H = requiredHeight(payload_, width);
  auto root = FlippedView({0, 0, width, H});
  root->background = Color{0, 0, 0, 0};
  // Until `takeView` moves `built_` out, card and root own each other: the root through
  // keep_alive, the card through `built_`. A card whose view is not taken would therefore not be
  // freed.
  root->keep_alive = shared_from_this();
  root_ = root;
  built_ = root;

  // Room of 10 around the visible card for its shadow.
  auto holder = std::make_shared<View>();
  holder->frame = {10, 10, width - 20, H - 20};
  holder->background = Color{0, 0, 0, 0};
  // The shadow sits on the holder and not on the content, since the content clips to its rounded
  // corners and would cut a shadow off.
  holder->shadow = Shadow{Color{0, 0, 0, 1}, 0.34, {0, -2}, 8, 12};
  root->add(holder);

  auto content = FlippedView({0, 0, width - 20, H - 20});
  content->corner_radius = 12;
  content->clips = true;
  content->background = Color::white(1, 0.97);
  content->border_width = 1;
  content->border_color = Color{0, 0, 0, 0.08};
  holder->add(content);

  CardContentLayout::populate(*content, *this);
}

void CardContentLayout::populate(View& content, NotificationCardView& owner) {
  using Card = NotificationCardView;
  const double W = content.frame.width, Hc = content.frame.height;
  const auto& payload = owner.payloadForLayout();
  const long n = static_cast<long>(payload.files.size());
  // The controls capture the card weakly because they live in the tree whose root owns it; a
  // strong capture would close a cycle.
  std::weak_ptr<Card> weak = owner.shared_from_this();

  auto close = IconButton(owner.host(), "xmark", 10, FontWeight::Bold, Color::white(0, 0.45));
  close->frame = {12, (36 - 20) / 2.0, 20, 20};
  close->tooltip = "Dismiss";
  close->action = [weak](View&) {
    if (auto c = weak.lock()) c->handleDismiss();
  };
  content.add(close);

  auto title = std::make_shared<View>();
  title->kind = View::Kind::Label;
  if (payload.subtitle)
    title->text = *payload.subtitle;
  else if (n > 1)
    title->text = std::to_string(n) + " new documents detected";
  else
    title->text = "New document detected";
  title->font = {13, FontWeight::Semibold};
  title->text_color = Color::srgb(26, 26, 26);
  title->truncate_tail = true;
  const double tx = close->frame.max_x() + 8;
  title->frame = {tx, (36 - 18) / 2.0, W - 12 - tx, 18};
  content.add(title);

  const long v = std::min<long>(std::max<long>(n, 1), Card::maxVisibleRows);
  const double L = static_cast<double>(v) * Card::rowHeight;
  auto scroll = std::make_shared<View>();
  scroll->kind = View::Kind::Scroll;
  scroll->vertical_scroller = true;
  // Three files give H = 212 and a content height of 192: the list spans 40 to 142, and after 6 of
  // padding the footer starts at 148, which puts the 24-high button at 158.
  scroll->frame = {0, Card::headerHeight + Card::listTopPadding, W, L};
  // The document's height comes from the row count; its rows are made as they come into view.
  auto doc = FlippedView({0, 0, W, std::max(static_cast<double>(n) * 34, L)});
  doc->background = Color{0, 0, 0, 0};
  owner.attachRows(doc, W);
  for (long i = 0; i < std::min<long>(n, Card::rowsMadeFirst); ++i) owner.row(static_cast<std::size_t>(i));
  scroll->add(doc);
  content.add(scroll);

  auto button = std::make_shared<PurpleButton>(owner.host(), "Add to Chat");
  button->view()->action = [weak](View&) {
    if (auto c = weak.lock()) c->handleAddToChatMulti();
  };
  const double bw = button->intrinsicContentSize().width;
  button->view()->frame = {W - 12 - bw, Hc - Card::footerHeight + (44 - 24) / 2.0, bw, 24};
  button->setEnabled(!owner.selectedIdsSnapshot().empty());
  content.add(button->view());
  owner.attachAddToChatButton(button);
}

// The document owns the card through `rows`, so the card keeps only a weak reference to it. Each
// slot starts null, meaning that its row is not made yet.
void NotificationCardView::attachRows(const ViewRef& document, double width) {
  document->rows = shared_from_this();
  rowsDocument_ = document;
  rowWidth_ = width;
  rowViews_.assign(payload_.files.size(), nullptr);
}

// Returns the row's view, making it on the first request. The document is checked before the
// cached pointer, because it owns the row views and the pointers in `rowViews_` dangle once it is
// gone.
View* NotificationCardView::row(std::size_t i) {
  if (i >= rowViews_.size()) return nullptr;
  auto doc = rowsDocument_.lock();
  if (!doc) return nullptr;  // the rows went with it
  if (View* made = rowViews_[i]) return made;
  auto v = FileRowView(host_, payload_.files[i], states_[i], static_cast<int>(i), rowWidth_, rowHeight, 12, 12,
                       weak_from_this());
  v->frame = {0, static_cast<double>(i) * rowHeight, rowWidth_, rowHeight};
  // The document view keeps its rows in row order, whatever order they were made in.
  const auto at = std::lower_bound(doc->subviews.begin(), doc->subviews.end(), v->frame.y,
                                   [](const ViewRef& r, double y) { return r->frame.y < y; });
  // The raw pointer is stored before the move below, which leaves `v` null.
  rowViews_[i] = v.get();
  doc->subviews.insert(at, std::move(v));
  return rowViews_[i];
}

View* NotificationCardView::made_row(std::size_t i) const {
  if (i >= rowViews_.size() || rowsDocument_.expired()) return nullptr;
  return rowViews_[i];
}

RowList::Unmade NotificationCardView::unmade(std::size_t i) const {
  // Every row starts as a new row does: its name, ticked.
  if (i >= payload_.files.size()) return {};
  return {payload_.files[i].fileName, 1};
}

void NotificationCardView::send(const std::string& text) const {
  // Calls a copy, so the handler may replace `onAction` or drop the card while it runs.
  if (auto handler = onAction) handler(text);
}

void NotificationCardView::handleDismiss() { send(R"({"action":"dismiss"})"); }

void NotificationCardView::handleFileNameClick(View& sender) {
  const int index = sender.tag;
  if (index < 0 || static_cast<std::size_t>(index) >= payload_.files.size()) return;
  const FileItem& file = payload_.files[static_cast<std::size_t>(index)];
  host_.reveal_in_file_manager(file.filePath);
  send(R"({"action":"reveal","path":")" + escapeJSON(file.filePath) + "\"}");
}

void NotificationCardView::handleCheckboxToggle(View& sender) {
  const int index = sender.tag;
  if (index < 0 || static_cast<std::size_t>(index) >= payload_.files.size()) return;
  const std::string& id = payload_.files[static_cast<std::size_t>(index)].id;
  // The control's state must already be the new one when this runs; 1 means ticked.
  if (sender.state == 1)
    selectedIds_.insert(id);
  else
    selectedIds_.erase(id);
  if (addToChatButton_) addToChatButton_->setEnabled(!selectedIds_.empty());
  // Lets the manager restart the card's time-out while the user is choosing; the manager does not
  // forward this text.
  send(R"({"action":"keep-alive"})");
}

// Walks the payload and not the id set, so the files are listed in the order shown instead of
// sorted by id. With nothing selected no text is sent, and the card stays.
void NotificationCardView::handleAddToChatMulti() {
  std::string items;
  for (const auto& f : payload_.files) {
    if (!selectedIds_.contains(f.id)) continue;
    if (!items.empty()) items += ',';
    items += R"({"id":")" + escapeJSON(f.id) + R"(","fileName":")" + escapeJSON(f.fileName) + R"(","filePath":")" +
             escapeJSON(f.filePath) + "\"}";
  }
  if (items.empty()) return;
  send(R"({"action":"add-to-chat","files":[)" + items + "]}");
}

std::string NotificationCardView::escapeJSON(std::string_view text) {
  // Bytes below 0x20 and the two specials are whole scalars in UTF-8; everything else,
  // multi-byte sequences included, passes unchanged.
  std::string out;
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace xnk
