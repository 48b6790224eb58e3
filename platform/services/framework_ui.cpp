// The framework's areas over page-made objects: menus, images, tray icons and the resource
// table that holds them. Menus are kept as a tree of nodes; wherever a menu is shown (the
// application menu, a window menu, a context menu, a tray) a rendered copy stands, rebuilt
// when a node in its tree changes.
#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <map>
#include <set>

#include "platform/services/framework.h"
#include "platform/services/plugin_services.h"
#include "platform/services/resources.h"
#include "platform/services/service_table.h"

namespace wux::platform {
namespace {

// The one nesting limit: add_children refuses trees with more levels, make_node stops nested
// options that go deeper, and to_item and find_by_id use it to end their recursion.
constexpr int kMaxMenuDepth = 16;
// Items a menu shows on all its levels together: one node may be held many times, and each
// holding is rendered in full, so the count below a node is bounded, not only its depth.
constexpr std::size_t kMaxMenuItems = 4096;

// One page-made menu or item. A parent owns its items through shared pointers and an item points
// back through weak ones, so holding makes no ownership cycle. The resource table holds each node
// too, so an item whose id was closed lives on while a menu still holds it.
struct MenuNode {
  enum class Kind { Menu, Submenu, Text, Check, Icon, Predefined };
  Kind kind = Kind::Text;
  std::uint32_t rid = 0;
  std::string owner;  // the page's window
  // `id` is what a click reports and what find_by_id looks for; `predefined` is filled for the
  // Predefined kind only, in the form predefined_name gives.
  std::string id, text, accelerator, predefined;
  bool enabled = true, checked = false, has_icon = false;
  std::vector<std::shared_ptr<MenuNode>> items;
  // The nodes holding this one, each with the number of times it holds it.
  std::vector<std::pair<std::weak_ptr<MenuNode>, std::size_t>> parents;
  // The copies bind_menu made with this node as root. They are weak because whoever shows a menu
  // owns it; changed() drops the ones that have expired.
  std::vector<std::weak_ptr<Menu>> rendered;
  // What rendering this node gives: the items on every level below it, and those levels.
  std::size_t extent_items = 0;
  // Both extents are 0 for an item that holds nothing. A menu holding one submenu with two text
  // items has 3 items and 2 levels. add_children and recount must keep them current, because
  // extents_with trusts them for nodes it does not count afresh.
  int extent_levels = 0;
  // Only these two kinds may hold items; add_children and remove_item refuse the others.
  bool container() const { return kind == Kind::Menu || kind == Kind::Submenu; }
};
using NodeRef = std::shared_ptr<MenuNode>;

// The inverse of kind_from, so a kind sent to a page can be sent back unchanged. Text is called
// "MenuItem" there.
const char* kind_name(MenuNode::Kind k) {
  switch (k) {
    case MenuNode::Kind::Menu: return "Menu";
    case MenuNode::Kind::Submenu: return "Submenu";
    case MenuNode::Kind::Check: return "Check";
    case MenuNode::Kind::Icon: return "Icon";
    case MenuNode::Kind::Predefined: return "Predefined";
    case MenuNode::Kind::Text: break;
  }
  return "MenuItem";
}
// The match is exact, including case. An unknown name gives nullopt, which the callers turn into
// an error reply.
std::optional<MenuNode::Kind> kind_from(std::string_view s) {
  if (s == "Menu") return MenuNode::Kind::Menu;
  if (s == "Submenu") return MenuNode::Kind::Submenu;
  if (s == "MenuItem") return MenuNode::Kind::Text;
  if (s == "Check") return MenuNode::Kind::Check;
  if (s == "Icon") return MenuNode::Kind::Icon;
  if (s == "Predefined") return MenuNode::Kind::Predefined;
  return std::nullopt;
}

// "SelectAll" -> "select_all": the names the menu renderers know.
std::string predefined_name(std::string_view s) {
  // An underscore goes before each capital except a leading one: "CloseWindow" becomes
  // "close_window" and "Quit" becomes "quit".
  std::string out;
  for (char c : s) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// The short form of a node that `items`, `get` and `remove_at` answer with.
ordered_json node_json(const MenuNode& n) { return ordered_json{{"rid", n.rid}, {"id", n.id}, {"kind", kind_name(n.kind)}}; }

// Declared ahead because render and to_item call each other, one step for each level.
MenuItem to_item(const MenuNode& n, int depth);
// Refills `out` in place instead of making a new menu, so whoever shows it keeps the same object
// and its on_item and on_change handlers survive a rebuild. `depth` is the level of the items
// being added, 0 for the top one.
void render(const MenuNode& n, Menu& out, int depth) {
  out.items.clear();
  for (const auto& c : n.items) out.items.push_back(to_item(*c, depth));
}
MenuItem to_item(const MenuNode& n, int depth) {
  MenuItem it;
  it.id = n.id;
  it.text = n.text;
  it.enabled = n.enabled;
  it.checked = n.checked;
  it.accelerator = n.accelerator;
  switch (n.kind) {
    case MenuNode::Kind::Menu:
    case MenuNode::Kind::Submenu:
      // A Menu held by another menu is shown the same way as a Submenu.
      it.kind = MenuItem::Kind::Submenu;
      it.submenu = std::make_shared<Menu>();
      // A container met at depth 16 gets an empty submenu instead of a further descent, which
      // bounds the recursion.
      if (depth < kMaxMenuDepth) render(n, *it.submenu, depth + 1);
      break;
    case MenuNode::Kind::Check: it.kind = MenuItem::Kind::Check; break;
    case MenuNode::Kind::Icon: it.kind = MenuItem::Kind::Icon; break;
    case MenuNode::Kind::Predefined:
      // The name was already put in lower case by predefined_name, so "Separator" arrives here as
      // "separator" and gets a kind of its own.
      it.kind = n.predefined == "separator" ? MenuItem::Kind::Separator : MenuItem::Kind::Predefined;
      it.predefined = n.predefined;
      break;
    case MenuNode::Kind::Text: it.kind = MenuItem::Kind::Text; break;
  }
  return it;
}

// Searches depth first and looks at an item before its contents, so with duplicate ids the first
// one in display order wins. The starting node itself is not matched.
NodeRef find_by_id(const NodeRef& n, const std::string& id, int depth = 0) {
  if (depth > kMaxMenuDepth) return nullptr;
  for (const auto& c : n->items) {
    if (c->id == id) return c;
    if (c->container())
      if (auto f = find_by_id(c, id, depth + 1)) return f;
  }
  return nullptr;
}

// `n` and every node that holds it, on any level: each node once.
std::set<MenuNode*> holders_of(const NodeRef& n) {
  // Walks upwards through `parents`. The set begins with `n` and takes a holder only once, so a
  // node reached by two routes is queued once. It holds raw pointers, which are good only while
  // the nodes live.
  std::set<MenuNode*> seen{n.get()};
  std::vector<NodeRef> todo{n};
  while (!todo.empty()) {
    NodeRef cur = std::move(todo.back());
    todo.pop_back();
    for (const auto& [p, times] : cur->parents)
      if (auto pp = p.lock(); pp && seen.insert(pp.get()).second) todo.push_back(std::move(pp));
  }
  return seen;
}

// Rebuilds every rendered copy of the trees that hold `n`.
void changed(const NodeRef& n) {
  // Climbs from `n` to its holders, because a copy is recorded only on the root it was made from:
  // a new text on a nested item must reach the copies kept by the menus above it.
  std::deque<NodeRef> todo{n};
  std::set<const MenuNode*> seen;
  while (!todo.empty()) {
    NodeRef cur = todo.front();
    todo.pop_front();
    // A node reached through two parents is rendered only the first time.
    if (!seen.insert(cur.get()).second) continue;
    auto& r = cur->rendered;
    r.erase(std::remove_if(r.begin(), r.end(), [](const std::weak_ptr<Menu>& w) { return w.expired(); }), r.end());
    for (auto& w : r)
      if (auto m = w.lock()) {
        // Each copy starts at its own root, so the depth begins at 0 again whatever the node's
        // place in a larger tree.
        render(*cur, *m, 0);
        // The items were replaced inside the same Menu object, so whoever shows it learns of the
        // change only through this call.
        if (m->on_change) m->on_change();
      }
    for (auto& [p, times] : cur->parents)
      if (auto pp = p.lock()) todo.push_back(pp);
  }
}

// Counts one more holding of `child` by `parent`, or one less: a node may hold another
// many times.
void link(const NodeRef& parent, const NodeRef& child, bool more) {
  // There is one entry per parent, with a count. After the same item is appended twice the count
  // is 2; removing one leaves 1, and the parent is still found when the item changes. The entry
  // goes when the count reaches 0.
  auto& ps = child->parents;
  std::erase_if(ps, [](const auto& p) { return p.first.expired(); });
  auto it = std::find_if(ps.begin(), ps.end(), [&](const auto& p) { return p.first.lock() == parent; });
  if (more) {
    if (it == ps.end()) ps.emplace_back(parent, 1);
    else ++it->second;
  } else if (it != ps.end() && --it->second == 0) {
    ps.erase(it);
  }
}

// The size of what a node renders to: `items` counts those on all levels below it, `levels` how
// many levels they take.
struct Extent {
  std::size_t items = 0;
  int levels = 0;
};

// The extents of `parent` and of every node holding it once `add` joins `parent`'s items,
// from the kept extents of the nodes below them; every node is counted once, so the cost
// grows with the nodes and holdings, never with the rendered size.
std::map<MenuNode*, Extent> extents_with(const MenuNode& parent, const std::set<MenuNode*>& holders,
                                         const std::vector<NodeRef>& add) {
  // Results already worked out in this call. A submenu held in many places is evaluated once and
  // its result is reused for each holding.
  std::map<MenuNode*, Extent> fresh;
  auto eval = [&](auto& self, MenuNode& n) -> Extent {
    // A node that does not hold the parent is untouched by the addition, so its kept extent still
    // holds and its items need not be walked.
    if (!holders.count(&n)) return Extent{n.extent_items, n.extent_levels};
    if (auto it = fresh.find(&n); it != fresh.end()) return it->second;
    Extent e;
    auto hold = [&](const NodeRef& c) {
      const Extent ce = self(self, *c);
      // Each holding costs one for the item and adds all that the item shows. The sum stops at
      // 4097, one over the limit: 3000 so far plus a submenu of 2000 gives 5001, kept as 4097.
      // That still reads as too many, and repeated doubling up the tree cannot overflow.
      e.items = std::min(e.items + 1 + ce.items, kMaxMenuItems + 1);
      // An item without contents adds one level, and a submenu adds its own levels to that one.
      // Only the deepest item decides.
      e.levels = std::max(e.levels, 1 + ce.levels);
    };
    for (const auto& c : n.items) hold(c);
    // The new items are counted only here, as if already held. Their position does not matter to
    // either number.
    if (&n == &parent)
      for (const auto& c : add) hold(c);
    fresh[&n] = e;
    return e;
  };
  // The order of the set does not matter: a holder that needs another one evaluates it on the way.
  for (MenuNode* h : holders) eval(eval, *h);
  return fresh;
}

// Keeps the extents of `n` and its holders after items of `n` went.
void recount(const NodeRef& n) {
  // Call it once the items are already erased, since it counts what `n` holds now. It checks no
  // limit, because removing items can only make the extents smaller.
  const auto holders = holders_of(n);
  for (const auto& [node, e] : extents_with(*n, holders, {})) {
    node->extent_items = e.items;
    node->extent_levels = e.levels;
  }
}

// A rendered copy of `root` whose item clicks reach the owning page as "menu://click".
std::shared_ptr<Menu> bind_menu(CoreApp& app, const NodeRef& root) {
  // Each call makes a separate copy, so one node can stand in several places at once and all of
  // them follow its changes.
  auto m = std::make_shared<Menu>();
  render(*root, *m, 0);
  // The handler holds the node weakly, so a shown menu does not keep a released tree alive. Once
  // the root is gone its clicks do nothing. The app is kept as a plain pointer and must outlive
  // the menu.
  std::weak_ptr<MenuNode> weak = root;
  CoreApp* a = &app;
  m->on_item = [a, weak](const std::string& id) {
    auto r = weak.lock();
    if (!r) return;
    // The check mark is flipped in the node, not in the clicked copy, and all copies are then
    // rebuilt from it. This comes before the event, so a page that asks `is_checked` on hearing of
    // the click gets the new state.
    if (auto n = find_by_id(r, id); n && n->kind == MenuNode::Kind::Check) {
      n->checked = !n->checked;
      changed(n);
    }
    (void)a->emit_to(r->owner, "menu://click", json{{"id", id}});
  };
  // Without this entry changed() would not find the copy, and it would keep showing the old items.
  root->rendered.push_back(m);
  return m;
}

// The node `rid` of the calling page.
NodeRef node_of(CoreApp& app, const Invocation& inv, std::uint64_t rid) {
  // The lookup goes by the caller's window and the type "menu", so an id held by another window or
  // naming an image gives null.
  return resources(app).get<MenuNode>(inv.window, rid, "menu");
}

// Numbers the ids made for nodes that came without one. It is shared by all windows and does not
// start again.
std::uint32_t g_generated = 0;

// Declared ahead because nested options recurse: make_node calls add_children, which calls
// item_arg, which calls make_node again.
Result<NodeRef> make_node(CoreApp& app, const Invocation& inv, MenuNode::Kind kind, const json& opts, int depth);

// An entry of `items`: an existing node ({"rid": N} or N) or the options of a new one.
Result<NodeRef> item_arg(CoreApp& app, const Invocation& inv, const json& v, int depth) {
  // An id wins over everything else: an object with a numeric `rid` names an existing node, and
  // its other fields are ignored.
  std::optional<std::uint64_t> rid = json_u64(v);
  if (!rid && v.is_object() && v.contains("rid")) rid = json_u64(v["rid"]);
  if (rid) {
    auto n = node_of(app, inv, *rid);
    if (!n) return Err(fmt::format("menu item {} not found", *rid));
    return n;
  }
  if (!v.is_object()) return Err("a menu item is a resource id or the options of a new item");
  std::string k = v.value("kind", std::string());
  // Without a kind the fields decide, in this order: `items` makes a Submenu, `item` a Predefined,
  // `checked` a Check. So {"text": "Wrap", "checked": false} is a Check, since the field counts
  // and not its value. An Icon item has to be asked for by kind.
  if (k.empty()) k = v.contains("items") ? "Submenu" : v.contains("item") ? "Predefined" : v.contains("checked") ? "Check" : "MenuItem";
  auto kind = kind_from(k);
  if (!kind) return Err(fmt::format("unknown menu item kind `{}`", k));
  // The options may sit under `options` or be the entry itself. The depth grows by one here, which
  // is how make_node notices options nested too far.
  return make_node(app, inv, *kind, v.contains("options") ? v["options"] : v, depth + 1);
}

// Works in two halves: everything is resolved and checked first, and only then does `parent`
// change. A refused entry therefore leaves the parent's items, links and extents as they were.
Status add_children(CoreApp& app, const Invocation& inv, const NodeRef& parent, const json& items,
                    std::optional<std::size_t> at, int depth) {
  if (!parent->container()) return Err("this menu item holds no items");
  // A single entry is accepted in place of a list.
  const json list = items.is_array() ? items : json::array({items});
  // Refuses an oversized list before a node is made for each of its entries; the full count, with
  // nested items, follows below.
  if (list.size() > kMaxMenuItems) return Err(fmt::format("a menu shows at most {} items", kMaxMenuItems));
  // A node that holds the parent, on any level, would hold itself.
  const auto holders = holders_of(parent);
  std::vector<NodeRef> add;
  for (const auto& v : list) {
    auto c = item_arg(app, inv, v, depth);
    WUX_TRY(c);
    if (holders.count(c->get())) return Err("a menu cannot hold itself");
    add.push_back(*c);
  }
  const auto fresh = extents_with(*parent, holders, add);
  // All holders are checked, not just the parent. A submenu growing to 900 items is within the
  // limit itself, but a menu holding it five times would show 5 x 901 = 4505 items, so the
  // addition is refused.
  for (const auto& [node, e] : fresh) {
    if (e.items > kMaxMenuItems) return Err(fmt::format("a menu shows at most {} items", kMaxMenuItems));
    if (e.levels > kMaxMenuDepth) return Err(fmt::format("menus nest at most {} deep", kMaxMenuDepth));
  }
  // A position past the end appends: 10 in a menu of three items becomes 3.
  std::size_t pos = at ? std::min(*at, parent->items.size()) : parent->items.size();
  for (auto& c : add) {
    // The position moves on with each item, so the given order is kept: X and Y inserted at 1 into
    // A, B give A, X, Y, B.
    parent->items.insert(parent->items.begin() + static_cast<std::ptrdiff_t>(pos++), c);
    link(parent, c, true);
  }
  // Stores the numbers worked out before the insertion, which already include the added items.
  for (const auto& [node, e] : fresh) {
    node->extent_items = e.items;
    node->extent_levels = e.levels;
  }
  return Ok();
}

// Makes a node for the calling window, registers it and then fills it. It must be registered
// before the items are added, since the generated id needs the resource id.
Result<NodeRef> make_node(CoreApp& app, const Invocation& inv, MenuNode::Kind kind, const json& opts, int depth) {
  if (depth > kMaxMenuDepth) return Err(fmt::format("menus nest at most {} deep", kMaxMenuDepth));
  auto n = std::make_shared<MenuNode>();
  n->kind = kind;
  n->owner = inv.window;
  // Options that are not an object count as empty, and below a field of the wrong type is passed
  // over, leaving the default.
  const json o = opts.is_object() ? opts : json::object();
  auto text = [&](const char* k) { return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string(); };
  n->id = text("id");
  n->text = text("text");
  n->accelerator = text("accelerator");
  if (o.contains("enabled") && o["enabled"].is_boolean()) n->enabled = o["enabled"].get<bool>();
  if (o.contains("checked") && o["checked"].is_boolean()) n->checked = o["checked"].get<bool>();
  n->has_icon = o.contains("icon") && !o["icon"].is_null();
  if (kind == MenuNode::Kind::Predefined) {
    // The choice yields a temporary value, whose life the const reference extends to the end of
    // the block. A missing `item` means a separator.
    const json& item = o.contains("item") ? o["item"] : json("Separator");
    // {"About": {...}} names the item by its one key.
    const std::string name = item.is_string() ? item.get<std::string>()
                             : item.is_object() && !item.empty() ? item.begin().key()
                                                                 : std::string("Separator");
    n->predefined = predefined_name(name);
  }
  auto rid = resources(app).add(inv.window, "menu", n, 256);
  WUX_TRY(rid);
  n->rid = *rid;
  // An empty id counts as missing. A click reports only the id, so items left without one get
  // distinct ids.
  if (n->id.empty()) n->id = fmt::format("wux-menu-{}-{}", *rid, ++g_generated);
  // Items given to a kind that cannot hold any are refused by add_children, and the whole node
  // fails with them.
  if (o.contains("items")) {
    if (auto st = add_children(app, inv, n, o["items"], std::nullopt, depth); !st) {
      // The caller never learns the id of a failed node, so it could not close it itself.
      resources(app).close(inv.window, n->rid);
      return Err(st.error());
    }
  }
  return n;
}

// Builds the menu from the same kind of options a page would send, so its nodes belong to the
// calling page and pass the same checks. A failure gives null.
NodeRef default_menu(CoreApp& app, const Invocation& inv) {
  auto sub = [](const char* text, std::initializer_list<const char*> items) {
    json list = json::array();
    for (auto i : items) list.push_back(json{{"kind", "Predefined"}, {"item", i}});
    return json{{"kind", "Submenu"}, {"text", text}, {"items", list}};
  };
  // The inner braces become a JSON array, since the library reads a braced list as an object only
  // when its elements are pairs starting with a string; these three are objects.
  const json opts{{"items",
                   {sub(app.name().c_str(), {"Quit"}),
                    sub("Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}),
                    sub("Window", {"Minimize", "CloseWindow"})}}};
  auto n = make_node(app, inv, MenuNode::Kind::Menu, opts, 0);
  return n ? *n : nullptr;
}

}  // namespace

// ---- menu ----

namespace {

using MenuTable = ServiceTable<MenuAreaService>;
using NodeBody = std::function<Reply(ServiceCall&, const NodeRef&)>;

// A command on the menu item of the page's `rid`.
void on_node(MenuTable& t, std::string_view name, NodeBody body) {
  // Only `rid` is read here; a body that needs more arguments reads them from the call itself. The
  // node is looked up again for each command, so a closed id is answered with an error.
  t.add<std::uint64_t>(name, {"rid"}, [body = std::move(body)](ServiceCall& c, std::uint64_t rid) -> Reply {
    NodeRef n = node_of(c.app, c.inv, rid);
    if (!n) return Err(fmt::format("menu item {} not found", rid));
    return body(c, n);
  });
}

// The node changed: every menu it is shown in is rendered again.
Reply changed_node(const NodeRef& n) {
  changed(n);
  return ordered_json(nullptr);
}

// With no kind given a Menu is made. That default is a known kind, so when the lookup fails `kind`
// holds a value and can be read for the message.
Reply new_menu(ServiceCall& c, std::optional<std::string> kind, std::optional<json> opts) {
  auto k = kind_from(kind.value_or("Menu"));
  if (!k) return Err(fmt::format("unknown menu item kind `{}`", *kind));
  WUX_TRY_ASSIGN(auto n, make_node(c.app, c.inv, *k, opts ? *opts : json::object(), 0));
  return ordered_json{{"rid", n->rid}, {"id", n->id}};
}

// Serves three commands: `append` passes no position, `prepend` passes 0, and `insert` sets
// `positioned` to have the position read from the call.
Reply add_items(ServiceCall& c, const NodeRef& n, std::optional<std::size_t> at, bool positioned) {
  WUX_TRY_ASSIGN(const json items, c.arg<json>("items"));
  if (positioned) {
    WUX_TRY_ASSIGN(auto pos, c.arg<std::uint64_t>("position"));
    at = static_cast<std::size_t>(pos);
  }
  // Depth 0 counts only the nesting inside the given options; where `n` itself sits is covered by
  // the extents. The menus are rendered once, after all the items are in.
  WUX_TRY(add_children(c.app, c.inv, n, items, at, 0));
  return changed_node(n);
}

// Serves `remove`, which names the item, and `remove_at`, which names its place and answers with
// what was removed. The removed node stays in the resource table, so the page can add it again by
// its id.
Reply remove_item(ServiceCall& c, const NodeRef& n, bool by_position) {
  if (!n->container()) return Err("this menu item holds no items");
  // One past the last index stands for "not found" until the search sets a real one.
  std::size_t at = n->items.size();
  if (!by_position) {
    WUX_TRY_ASSIGN(json item, c.arg<json>("item"));
    std::optional<std::uint64_t> r = json_u64(item);
    if (!r && item.is_object() && item.contains("rid")) r = json_u64(item["rid"]);
    if (!r) return Err(args::invalid_type(c.cmd, "item", "a menu item"));
    // The loop runs to the end, so of several holdings of the same item the last goes: removing A
    // from A, B, A takes index 2.
    for (std::size_t i = 0; i < n->items.size(); ++i)
      if (n->items[i]->rid == *r) at = i;
    if (at == n->items.size()) return Err("the item is not in this menu");
  } else {
    WUX_TRY_ASSIGN(auto p, c.arg<std::uint64_t>("position"));
    // A place past the end is answered with null, not with an error as for an item that is not
    // there.
    if (p >= n->items.size()) return ordered_json(nullptr);
    at = static_cast<std::size_t>(p);
  }
  // Keeps the node alive past the erase. The menu may have been its last owner, and the link and
  // the reply still need it.
  NodeRef gone = n->items[at];
  n->items.erase(n->items.begin() + static_cast<std::ptrdiff_t>(at));
  // The order matters: the items are already erased, so the recount sees the smaller menu, and the
  // copies are rebuilt last.
  link(n, gone, false);
  recount(n);
  changed(n);
  return by_position ? node_json(*gone) : ordered_json(nullptr);
}

// `popup` and `set_as_window_menu` act on the caller's own window.
Reply show_in_window(ServiceCall& c, const NodeRef& n, bool popup) {
  // Both are optional. Without `window` the caller's own is meant, and only a popup uses `at`.
  WUX_TRY_ASSIGN(auto label, c.arg<std::optional<std::string>>("window"));
  WUX_TRY_ASSIGN(auto at, c.arg<std::optional<json>>("at"));
  auto w = c.app.window(label.value_or(c.inv.window));
  // A label that names no window gets this answer, before the question whose window it is arises.
  if (!w) return Err("window not found");
  if (label && *label != c.inv.window) return Err(foreign_window(*label));
  if (!popup) return null_or(w->set_menu(bind_menu(c.app, n)));
  // Stays empty when `at` is missing or lacks a numeric x or y, which leaves the place to
  // popup_menu.
  std::optional<PhysicalPosition> pos;
  if (at && at->is_object() && at->contains("x") && at->contains("y") && (*at)["x"].is_number() && (*at)["y"].is_number()) {
    double x = (*at)["x"].get<double>(), y = (*at)["y"].get<double>();
    // Positions are logical unless marked "Physical": 100, 50 at a scale factor of 2 becomes 200,
    // 100. If the scale cannot be read, 1 is used.
    if (at->value("type", std::string("Logical")) != "Physical") {
      auto s = w->scale_factor();
      x *= s ? *s : 1.0;
      y *= s ? *s : 1.0;
    }
    // A place the window's 32-bit pixels cannot hold is refused, not wrapped.
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > INT32_MAX || std::fabs(y) > INT32_MAX)
      return Err(args::invalid_type(c.cmd, "at", "a position in the window"));
    // The conversion cuts towards zero, so 10.7 becomes 10. The range check has to come first,
    // because converting a double that does not fit is undefined.
    pos = PhysicalPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
  }
  return null_or(w->popup_menu(bind_menu(c.app, n), pos));
}

Reply set_icon(ServiceCall& c, const NodeRef& n) {
  WUX_TRY_ASSIGN(auto icon, c.arg<std::optional<json>>("icon"));
  if (n->kind != MenuNode::Kind::Icon) return Err("only an icon item has an icon");
  // Null or no icon passes without a lookup; anything else must be the id of an image the calling
  // page holds.
  if (icon) {
    auto r = json_u64(*icon);
    if (!r || !resources(c.app).get<Image>(c.inv.window, *r, "image"))
      return Err(args::invalid_type(c.cmd, "icon", "an image resource id"));
  }
  n->has_icon = icon.has_value();
  return changed_node(n);
}

// The commands that change one property. Each reads its argument before the node is rendered
// again, so a bad argument is answered with an error and no menu is rebuilt.
void node_edits(MenuTable& t) {
  on_node(t, "set_text", [](ServiceCall& c, const NodeRef& n) -> Reply {
    WUX_TRY_ASSIGN(n->text, c.arg<std::string>("text"));
    return changed_node(n);
  });
  on_node(t, "set_enabled", [](ServiceCall& c, const NodeRef& n) -> Reply {
    WUX_TRY_ASSIGN(n->enabled, c.arg<bool>("enabled"));
    return changed_node(n);
  });
  on_node(t, "set_checked", [](ServiceCall& c, const NodeRef& n) -> Reply {
    WUX_TRY_ASSIGN(bool on, c.arg<bool>("checked"));
    if (n->kind != MenuNode::Kind::Check) return Err("only a check item is checked");
    n->checked = on;
    return changed_node(n);
  });
  on_node(t, "set_accelerator", [](ServiceCall& c, const NodeRef& n) -> Reply {
    // Null or no accelerator clears the old one.
    WUX_TRY_ASSIGN(auto acc, c.arg<std::optional<std::string>>("accelerator"));
    n->accelerator = acc.value_or("");
    return changed_node(n);
  });
  on_node(t, "set_icon", set_icon);
}

// The table is built on the first call and shared from then on; C++ makes the initialization of
// such a static happen once even with several threads.
const MenuTable& menu_commands() {
  static const MenuTable t = [] {
    MenuTable t;
    t.add<std::optional<std::string>, std::optional<json>>("new", {"kind", "options"}, new_menu);
    t.add<>("create_default", {}, [](ServiceCall& c) -> Reply {
      auto n = default_menu(c.app, c.inv);
      if (!n) return Err("the default menu could not be made");
      return ordered_json{{"rid", n->rid}, {"id", n->id}};
    });
    on_node(t, "append", [](ServiceCall& c, const NodeRef& n) { return add_items(c, n, std::nullopt, false); });
    on_node(t, "prepend", [](ServiceCall& c, const NodeRef& n) { return add_items(c, n, 0, false); });
    on_node(t, "insert", [](ServiceCall& c, const NodeRef& n) { return add_items(c, n, std::nullopt, true); });
    on_node(t, "remove", [](ServiceCall& c, const NodeRef& n) { return remove_item(c, n, false); });
    on_node(t, "remove_at", [](ServiceCall& c, const NodeRef& n) { return remove_item(c, n, true); });
    on_node(t, "items", [](ServiceCall&, const NodeRef& n) -> Reply {
      ordered_json out = ordered_json::array();
      for (const auto& i : n->items) out.push_back(node_json(*i));
      return out;
    });
    // Searches all levels below the menu and answers null when nothing has the id, so an unknown
    // id is not an error.
    on_node(t, "get", [](ServiceCall& c, const NodeRef& n) -> Reply {
      WUX_TRY_ASSIGN(auto id, c.arg<std::string>("id"));
      auto f = find_by_id(n, id);
      return f ? node_json(*f) : ordered_json(nullptr);
    });
    on_node(t, "popup", [](ServiceCall& c, const NodeRef& n) { return show_in_window(c, n, true); });
    on_node(t, "set_as_window_menu", [](ServiceCall& c, const NodeRef& n) { return show_in_window(c, n, false); });
    on_node(t, "set_as_app_menu",
            [](ServiceCall& c, const NodeRef& n) { return null_or(c.app.set_app_menu(bind_menu(c.app, n))); });
    // The macOS application's Help and Window menus: Linux has neither, so nothing changes.
    for (auto name : {"set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"})
      on_node(t, name, [](ServiceCall&, const NodeRef&) -> Reply { return ordered_json(nullptr); });
    on_node(t, "text", [](ServiceCall&, const NodeRef& n) -> Reply { return ordered_json(n->text); });
    on_node(t, "is_enabled", [](ServiceCall&, const NodeRef& n) -> Reply { return ordered_json(n->enabled); });
    on_node(t, "is_checked", [](ServiceCall&, const NodeRef& n) -> Reply {
      if (n->kind != MenuNode::Kind::Check) return Err("only a check item is checked");
      return ordered_json(n->checked);
    });
    node_edits(t);
    return t;
  }();
  return t;
}

// ---- image ----

// The image is held as a resource of the calling page; the reply is its id.
Reply keep_image(ServiceCall& c, Result<Image> img) {
  // Takes the result of decoding as it is, so a decoding error becomes the reply and the callers
  // need no check of their own.
  WUX_TRY(img);
  auto p = std::make_shared<Image>(std::move(*img));
  // The image is charged by its pixel bytes, not by the size of its file: 100 x 50 pixels of RGBA
  // are 20000. It is read before `p` is handed on.
  const std::uint64_t cost = p->rgba.size();
  WUX_TRY_ASSIGN(auto rid, resources(c.app).add(c.inv.window, "image", p, cost));
  return ordered_json(rid);
}

Reply image_from_rgba(ServiceCall& c, Bytes rgba, std::uint64_t w, std::uint64_t h) {
  // Has to come first: for huge sizes w * h * 4 could wrap in 64 bits and match a short buffer,
  // and the sizes are cut to 32 bits below. A 2 x 3 image needs exactly 24 bytes.
  WUX_TRY(check_image_size(w, h));
  if (rgba.data.size() != w * h * 4) return Err(fmt::format("the pixels of a {}x{} image are {} bytes of RGBA", w, h, w * h * 4));
  Image img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.rgba.assign(rgba.data.begin(), rgba.data.end());
  return keep_image(c, std::move(img));
}

Reply image_from_path(ServiceCall& c, std::string path) {
  // A file inside the file-system scope, else an embedded asset, else refused.
  auto bytes = fs_read_scoped(c.app, c.inv, path, kMaxImageFileBytes);
  if (!bytes && c.app.context().assets)
    if (auto asset = c.app.context().assets->get(path)) bytes = std::move(*asset);
  // If no asset replaced the failed read, the error answered is the one from the scoped file.
  WUX_TRY(bytes);
  // The scoped read was given this limit, but the asset lookup takes none, so the size is checked
  // here for both.
  if (bytes->size() > kMaxImageFileBytes) return Err(fmt::format("the image file is larger than {} bytes", kMaxImageFileBytes));
  return keep_image(c, c.app.decode_image(*bytes));
}

// Looks only among the images of the calling window, and turns a miss into the error that `size`
// and `rgba` share.
Result<std::shared_ptr<Image>> page_image(ServiceCall& c, std::uint64_t rid) {
  auto img = resources(c.app).get<Image>(c.inv.window, rid, "image");
  if (!img) return Err(fmt::format("image {} not found", rid));
  return img;
}

const ServiceTable<ImageAreaService>& image_commands() {
  static const ServiceTable<ImageAreaService> t = [] {
    ServiceTable<ImageAreaService> t;
    t.add<Bytes, std::uint64_t, std::uint64_t>("new", {"rgba", "width", "height"}, image_from_rgba);
    t.add<Bytes>("from_bytes", {"bytes"},
                 [](ServiceCall& c, Bytes b) { return keep_image(c, c.app.decode_image(b.data)); });
    t.add<std::string>("from_path", {"path"}, image_from_path);
    t.add<std::uint64_t>("size", {"rid"}, [](ServiceCall& c, std::uint64_t rid) -> Reply {
      WUX_TRY_ASSIGN(auto img, page_image(c, rid));
      return ordered_json{{"width", img->width}, {"height", img->height}};
    });
    t.add<std::uint64_t>("rgba", {"rid"}, [](ServiceCall& c, std::uint64_t rid) -> Reply {
      WUX_TRY_ASSIGN(auto img, page_image(c, rid));
      // A view of the pixels without a copy; `img` holds them while the text is made.
      const std::string_view px(reinterpret_cast<const char*>(img->rgba.data()), img->rgba.size());
      // The pixels are answered as finished text through the deferred reply, so no JSON value is
      // built for each byte.
      c.later()->resolve_text(byte_array_text(px));
      return ordered_json(nullptr);
    });
    return t;
  }();
  return t;
}

// ---- resources ----

const ServiceTable<ResourcesAreaService>& resource_commands() {
  static const ServiceTable<ResourcesAreaService> t = [] {
    ServiceTable<ResourcesAreaService> t;
    t.add<std::uint64_t>("close", {"rid"}, [](ServiceCall& c, std::uint64_t rid) -> Reply {
      // Works for any type of resource, but only among those of the calling window.
      if (!resources(c.app).close(c.inv.window, rid)) return Err(fmt::format("resource {} not found", rid));
      return ordered_json(nullptr);
    });
    return t;
  }();
  return t;
}

}  // namespace

bool MenuAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  return menu_commands().handle(*this, app, command, inv);
}

bool ImageAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  return image_commands().handle(*this, app, command, inv);
}

bool ResourcesAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  return resource_commands().handle(*this, app, command, inv);
}

// Menu copies still shown elsewhere outlive this, but once their root nodes are released the weak
// pointer in bind_menu finds nothing and their clicks are dropped.
void ResourcesAreaService::window_closed(CoreApp& app, const std::string& label) { resources(app).close_all(label); }

// ---- tray: the page-made icons ----

namespace {

// The tray a command names: its resource id (a page-made tray) or its tray id.
TrayRef tray_arg(CoreApp& app, const Invocation& inv, const json& v) {
  // A string is looked up as a tray id in the app, a number among the calling window's resources.
  // That resource holds the tray's id and not the tray, so one that was removed meanwhile comes
  // back as null.
  if (v.is_string()) return app.tray_by_id(v.get<std::string>());
  if (auto rid = json_u64(v))
    if (auto id = resources(app).get<std::string>(inv.window, *rid, "tray")) return app.tray_by_id(*id);
  return nullptr;
}

// No value is a success with a null image, meaning "no icon"; a value that names no image of the
// page is an error. Callers must tell the two apart.
Result<std::shared_ptr<Image>> image_arg(CoreApp& app, const Invocation& inv, const json* v) {
  if (!v) return std::shared_ptr<Image>();
  auto rid = json_u64(*v);
  auto img = rid ? resources(app).get<Image>(inv.window, *rid, "image") : nullptr;
  if (!img) return Err("the icon is not an image of this page");
  return img;
}

}  // namespace

namespace {

// Checks the options and fills the config first, and creates the tray only when the icon and menu
// are known to be good.
Reply new_tray(ServiceCall& c, std::optional<json> o) {
  CoreApp& app = c.app;
  const json opts = o && o->is_object() ? *o : json::object();
  TrayConfig cfg;
  static std::uint32_t counter = 0;
  // The counter moves only when an id is generated. The check that follows covers both kinds of
  // id, as a page may have chosen a name of the same form.
  cfg.id = opts.contains("id") && opts["id"].is_string() ? opts["id"].get<std::string>() : fmt::format("wux-tray-{}", ++counter);
  if (app.tray_by_id(cfg.id)) return Err(fmt::format("a tray icon with id `{}` already exists", cfg.id));
  if (opts.contains("tooltip") && opts["tooltip"].is_string()) cfg.tooltip = opts["tooltip"].get<std::string>();
  if (opts.contains("title") && opts["title"].is_string()) cfg.title = opts["title"].get<std::string>();
  if (opts.contains("showMenuOnLeftClick") && opts["showMenuOnLeftClick"].is_boolean())
    cfg.menu_on_left_click = opts["showMenuOnLeftClick"].get<bool>();
  if (opts.contains("icon") && !opts["icon"].is_null()) {
    WUX_TRY_ASSIGN(auto img, image_arg(app, c.inv, &opts["icon"]));
    cfg.icon_rgba = img->rgba;
    cfg.icon_width = img->width;
    cfg.icon_height = img->height;
  }
  if (opts.contains("menu") && !opts["menu"].is_null()) {
    auto rid = json_u64(opts["menu"]);
    auto n = rid ? resources(app).get<MenuNode>(c.inv.window, *rid, "menu") : nullptr;
    if (!n) return Err("the menu is not a menu of this page");
    cfg.menu = bind_menu(app, n);
  }
  CoreApp* ap = &app;
  // Copies, because the config is moved into create_tray while the handlers and the registration
  // still need the id.
  const std::string id = cfg.id, owner = c.inv.window;
  // The menu is looked up at the time of the click, so after `set_menu` the clicks reach the
  // handler of the new menu. The event goes to the owner of that menu's root node.
  cfg.on_menu = [ap, id](const std::string& item) {
    if (auto t = ap->tray_by_id(id))
      if (auto m = t->menu(); m && m->on_item) m->on_item(item);
  };
  // Clicks on the icon go to the window that made the tray, whichever page changes it later.
  cfg.on_click = [ap, id, owner] { (void)ap->emit_to(owner, "tray://click", json{{"id", id}}); };
  WUX_TRY(app.create_tray(std::move(cfg)));
  // The tray exists before it is registered, and the entry carries the callback that removes it.
  // If registering fails, the tray is removed by hand below, or it would stay with no resource id
  // to close it by.
  auto rid = resources(app).add(c.inv.window, "tray", std::make_shared<std::string>(id), 4096, [ap, id] { ap->remove_tray(id); });
  if (!rid) {
    app.remove_tray(id);
    return Err(rid.error());
  }
  return ordered_json{{"rid", *rid}, {"id", id}};
}

using TrayBody = std::function<Reply(ServiceCall&, const TrayRef&)>;

// A command on the tray of `rid`: a page-made tray's resource id or a tray id.
void on_tray(ServiceTable<TrayAreaService>& t, std::string_view name, TrayBody body) {
  // The argument is taken as plain JSON because it may be a number or a string; tray_arg tells
  // them apart.
  t.add<json>(name, {"rid"}, [body = std::move(body)](ServiceCall& c, json rid) -> Reply {
    TrayRef tray = tray_arg(c.app, c.inv, rid);
    if (!tray) return Err("tray icon not found");
    return body(c, tray);
  });
}

Reply set_tray_icon(ServiceCall& c, const TrayRef& t) {
  // A null or missing icon becomes a null image, which clears the tray's icon; a bad id ends in an
  // error before the tray is touched.
  WUX_TRY_ASSIGN(auto icon, c.arg<std::optional<json>>("icon"));
  WUX_TRY_ASSIGN(auto img, image_arg(c.app, c.inv, icon ? &*icon : nullptr));
  if (!img) return null_or(t->set_icon(std::nullopt, 0, 0));
  return null_or(t->set_icon(img->rgba, img->width, img->height));
}

Reply set_tray_menu(ServiceCall& c, const TrayRef& t) {
  WUX_TRY_ASSIGN(auto m, c.arg<std::optional<json>>("menu"));
  // Null or no menu takes the tray's menu away.
  if (!m) return null_or(t->set_menu(nullptr));
  auto r = json_u64(*m);
  auto n = r ? resources(c.app).get<MenuNode>(c.inv.window, *r, "menu") : nullptr;
  if (!n) return Err("the menu is not a menu of this page");
  // The tray gets its own copy of the menu, which follows later changes to the node.
  return null_or(t->set_menu(bind_menu(c.app, n)));
}

}  // namespace

void add_tray_icon_commands(ServiceTable<TrayAreaService>& t) {
  t.add<std::optional<json>>("new", {"options"}, new_tray);
  // Answers null without telling whether a tray with this id was there.
  t.add<std::string>("remove_by_id", {"id"}, [](ServiceCall& c, std::string id) -> Reply {
    c.app.remove_tray(id);
    return ordered_json(nullptr);
  });
  on_tray(t, "set_icon", set_tray_icon);
  on_tray(t, "set_menu", set_tray_menu);
  on_tray(t, "set_title", [](ServiceCall& c, const TrayRef& tray) -> Reply {
    WUX_TRY_ASSIGN(auto title, c.arg<std::optional<std::string>>("title"));
    // The title is passed on as an optional, so null is told apart from an empty title.
    return null_or(tray->set_title(title));
  });
  on_tray(t, "set_visible", [](ServiceCall& c, const TrayRef& tray) -> Reply {
    WUX_TRY_ASSIGN(bool on, c.arg<bool>("visible"));
    return null_or(tray->set_visible(on));
  });
  on_tray(t, "set_show_menu_on_left_click", [](ServiceCall& c, const TrayRef& tray) -> Reply {
    WUX_TRY_ASSIGN(bool on, c.arg<bool>("onLeft"));
    return null_or(tray->set_menu_on_left_click(on));
  });
  // Template icons are macOS's; and the icon files stay in our own cache folder, never in
  // a folder the page names.
  on_tray(t, "set_icon_as_template", [](ServiceCall& c, const TrayRef&) -> Reply {
    // The argument is read only so that a malformed call is still refused; its value is not used.
    // `set_temp_dir_path` does the same.
    WUX_TRY(c.arg<std::optional<json>>("asTemplate"));
    return ordered_json(nullptr);
  });
  on_tray(t, "set_temp_dir_path", [](ServiceCall& c, const TrayRef&) -> Reply {
    WUX_TRY(c.arg<std::optional<json>>("path"));
    return ordered_json(nullptr);
  });
}

}  // namespace wux::platform
