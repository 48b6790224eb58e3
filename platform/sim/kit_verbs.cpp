// The kit's cards on the simulated desktop, for the control socket:
//   kit.cards  -> [{card, title, frame, alpha, key, files: [{row, name, checked}], add_to_chat}]
//   kit.click  {card, control: "close" | "file" | "checkbox" | "Add to Chat", row} -> null
//   kit.calls  -> [{at_ms, what}]: the cursor moves and reveals the cards asked for
//   kit.scroll {card, row} -> {top, rows: [{row, name, checked, icon}]}: the list scrolled to
//              `row`, with the rows that came into view
// Cards are numbered from 0, oldest on screen first.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "XNotificationKit/SimHost.h"
#include "platform/sim/control.h"
#include "platform/sim/kit_host.h"
#include "platform/sim/sim_app.h"

namespace wux::platform::sim {
namespace {

using xnk::View;

ordered_json rect_json(const xnk::Rect& r) {
  return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

Result<std::shared_ptr<xnk::SimHost>> host_of(SimApp& app) {
  auto h = app.state<xnk::SimHost>();
  if (!h) return Err("the notification kit has no simulated desktop");
  return h;
}

// The rows' controls carry their row in the tag; the file name is the button with text.
bool is_row_control(const View& v, View::Kind kind) {
  return (kind == View::Kind::Checkbox || !v.text.empty()) && v.text != "Add to Chat";
}

// The card's list of rows, if it has one.
xnk::RowList* row_list(View& v) {
  if (v.rows) return v.rows.get();
  for (auto& s : v.subviews)
    if (xnk::RowList* found = row_list(*s)) return found;
  return nullptr;
}

View* control_in(View& v, View::Kind kind, int row) {
  if (v.kind == kind && v.tag == row && is_row_control(v, kind)) return &v;
  for (auto& s : v.subviews)
    if (View* found = control_in(*s, kind, row)) return found;
  return nullptr;
}

View* row_control(const xnk::SimPanel& p, View::Kind kind, int row) {
  // A row not drawn yet is made, as scrolling to it would.
  if (xnk::RowList* rows = p.content() ? row_list(*p.content()) : nullptr) {
    View* made = row < 0 ? nullptr : rows->row(static_cast<std::size_t>(row));
    return made ? control_in(*made, kind, row) : nullptr;
  }
  for (const auto& placed : p.find(kind))
    if (placed.view->tag == row && is_row_control(*placed.view, kind)) return placed.view;
  return nullptr;
}

// A card's list: its scroll view, whose document view holds the rows.
View* list_scroll(View& v) {
  if (v.kind == View::Kind::Scroll && !v.subviews.empty() && v.subviews[0]->rows) return &v;
  for (auto& s : v.subviews)
    if (View* found = list_scroll(*s)) return found;
  return nullptr;
}

// What a row's icon slot shows: the desktop's icon of the file or folder that was there when
// the card was made, the type's symbol, a blank image, or nothing.
std::string icon_of(View& row) {
  for (auto& s : row.subviews) {
    if (s->kind != View::Kind::ImageView) continue;
    switch (s->image.kind) {
      case xnk::Image::Kind::FileIcon: return s->image.folder ? "folder" : "file";
      case xnk::Image::Kind::Symbol: return "symbol";
      case xnk::Image::Kind::Empty: return "empty";
      case xnk::Image::Kind::None: return "none";
    }
  }
  return "none";
}

View* close_button(const xnk::SimPanel& p) {
  for (const auto& placed : p.find(View::Kind::Button))
    if (placed.view->tooltip == "Dismiss") return placed.view;
  return nullptr;
}

// What a listing needs of a card, from one walk of its views in drawing order: a long
// card's views are many, and each walk of them is a trip through all of its memory.
struct CardControls {
  std::vector<View*> checkboxes;
  std::unordered_map<int, View*> names;  // by row: the first name button, as row_control finds it
  View* title = nullptr;                 // the first label
  View* add = nullptr;                   // the first button titled "Add to Chat"
  // The list of rows, walked row by row: its rows not made yet come from the list itself.
  View* list = nullptr;
  std::size_t list_at = 0;  // how many checkboxes come before it
};

void collect(View& v, CardControls& out) {
  if (v.rows && !out.list) {
    out.list = &v;
    out.list_at = out.checkboxes.size();
    return;
  }
  if (v.kind == View::Kind::Checkbox) out.checkboxes.push_back(&v);
  if (v.kind == View::Kind::Label && !out.title) out.title = &v;
  if (v.kind == View::Kind::Button) {
    if (is_row_control(v, View::Kind::Button)) out.names.try_emplace(v.tag, &v);
    if (v.text == "Add to Chat" && !out.add) out.add = &v;
  }
  for (auto& s : v.subviews) collect(*s, out);
}

// A file row as listings show it, from its checkbox and the name buttons around it.
ordered_json file_json(const View& box, const CardControls& in) {
  const auto found = in.names.find(box.tag);
  View* name = found == in.names.end() ? nullptr : found->second;
  return {{"row", box.tag}, {"name", name ? name->text : std::string()}, {"checked", box.state == 1}};
}

ordered_json card_json(const xnk::SimPanel& p, std::size_t index) {
  CardControls c;
  if (p.content()) collect(*p.content(), c);
  ordered_json files = ordered_json::array();
  const auto add_box = [&files](View* box, const CardControls& in) { files.push_back(file_json(*box, in)); };
  for (std::size_t k = 0; k < c.list_at && k < c.checkboxes.size(); ++k) add_box(c.checkboxes[k], c);
  if (c.list) {
    const xnk::RowList& rows = *c.list->rows;
    for (std::size_t i = 0, n = rows.row_count(); i < n; ++i) {
      if (View* made = rows.made_row(i)) {
        CardControls in_row;
        collect(*made, in_row);
        for (View* box : in_row.checkboxes) add_box(box, in_row);
        continue;
      }
      const auto u = rows.unmade(i);
      files.push_back({{"row", static_cast<int>(i)}, {"name", std::string(u.title)}, {"checked", u.state == 1}});
    }
  }
  for (std::size_t k = c.list_at; k < c.checkboxes.size(); ++k) add_box(c.checkboxes[k], c);
  return {{"card", index},
          {"title", c.title ? c.title->text : std::string()},
          {"frame", rect_json(p.presented_frame())},
          {"alpha", p.presented_alpha()},
          {"key", p.is_key()},
          {"files", std::move(files)},
          {"add_to_chat", c.add && c.add->enabled}};
}

// The card on screen that the request's `card` names.
Result<xnk::SimPanel*> card_at(const std::vector<std::shared_ptr<xnk::SimPanel>>& shown, const json& r) {
  const auto card = r.find("card");
  if (card == r.end() || !card->is_number_unsigned() || card->get<std::size_t>() >= shown.size())
    return Err(fmt::format("`card` must name one of the {} cards on screen", shown.size()));
  return shown[card->get<std::size_t>()].get();
}

void register_kit_verbs() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_control_verb("kit.cards", [](SimApp& app, const json&) -> Result<ordered_json> {
      auto h = host_of(app);
      WUX_TRY(h);
      ordered_json out = ordered_json::array();
      auto shown = (*h)->visible_panels();
      for (std::size_t i = 0; i < shown.size(); ++i) out.push_back(card_json(*shown[i], i));
      return out;
    });
    register_control_verb("kit.click", [](SimApp& app, const json& r) -> Result<ordered_json> {
      auto h = host_of(app);
      WUX_TRY(h);
      // `shown` keeps the panel alive while it closes under the click.
      auto shown = (*h)->visible_panels();
      auto at_card = card_at(shown, r);
      WUX_TRY(at_card);
      xnk::SimPanel& panel = **at_card;
      const std::string control = r.value("control", std::string());
      const int row = r.contains("row") && r["row"].is_number_integer() ? r["row"].get<int>() : -1;
      View* target = nullptr;
      if (control == "close")
        target = close_button(panel);
      else if (control == "Add to Chat")
        target = panel.find_control(View::Kind::Button, "Add to Chat");
      else if (control == "file")
        target = row_control(panel, View::Kind::Button, row);
      else if (control == "checkbox")
        target = row_control(panel, View::Kind::Checkbox, row);
      else
        return Err("`control` must be \"close\", \"file\", \"checkbox\" or \"Add to Chat\"");
      if (!target) return Err(fmt::format("the card has no such control: {}", r.dump()));
      if (!panel.click(*target)) return Err("the control did not take the click");
      return ordered_json(nullptr);
    });
    register_control_verb("kit.scroll", [](SimApp& app, const json& r) -> Result<ordered_json> {
      auto h = host_of(app);
      WUX_TRY(h);
      auto shown = (*h)->visible_panels();
      auto at_card = card_at(shown, r);
      WUX_TRY(at_card);
      const auto at = r.find("row");
      if (at == r.end() || !at->is_number_unsigned()) return Err("`row` must be a row number");
      xnk::SimPanel& panel = **at_card;
      View* scroll = panel.content() ? list_scroll(*panel.content()) : nullptr;
      if (!scroll) return Err("the card has no list");
      xnk::RowList& rows = *scroll->subviews[0]->rows;
      const std::size_t n = rows.row_count();
      const double height = rows.row_height();
      const std::size_t in_view = height > 0 ? static_cast<std::size_t>(std::ceil(scroll->frame.height / height)) : 0;
      // Scrolled as far as asked, or to where the last row is the list's last in view.
      const std::size_t top = std::min(at->get<std::size_t>(), n > in_view ? n - in_view : 0);
      ordered_json listed = ordered_json::array();
      for (std::size_t i = top; i < std::min(n, top + in_view); ++i) {
        View* row = rows.row(i);
        if (!row) continue;
        CardControls c;
        collect(*row, c);
        for (View* box : c.checkboxes) {
          ordered_json file = file_json(*box, c);
          file["icon"] = icon_of(*row);
          listed.push_back(std::move(file));
        }
      }
      return ordered_json{{"top", top}, {"rows", std::move(listed)}};
    });
    register_control_verb("kit.calls", [](SimApp& app, const json&) -> Result<ordered_json> {
      auto h = host_of(app);
      WUX_TRY(h);
      ordered_json out = ordered_json::array();
      for (const auto& c : (*h)->calls()) out.push_back({{"at_ms", c.at_ms}, {"what", c.what}});
      return out;
    });
  });
}

}  // namespace

std::shared_ptr<xnk::SimHost> install_kit_host(SimApp& app) {
  SimApp* a = &app;
  auto host = std::make_shared<xnk::SimHost>(
      [a](std::int64_t delay_ms, std::function<void()> fn) {
        (void)a->post_after(Millis(delay_ms < 0 ? 0 : delay_ms), std::move(fn));
      },
      [a] { return a->runtime().clock().mono_ms(); }, [a](std::function<void()> fn) { a->post(std::move(fn)); });
  app.manage<xnk::SimHost>(host);
  xnk::install_host(host);
  register_kit_verbs();
  return host;
}

}  // namespace wux::platform::sim
