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
#include "platform/services/service_args.h"

namespace wux::platform {
namespace {

using svc::Args;

constexpr int kMaxMenuDepth = 16;
// Items a menu shows on all its levels together: one node may be held many times, and each
// holding is rendered in full, so the count below a node is bounded, not only its depth.
constexpr std::size_t kMaxMenuItems = 4096;

struct MenuNode {
  enum class Kind { Menu, Submenu, Text, Check, Icon, Predefined };
  Kind kind = Kind::Text;
  std::uint32_t rid = 0;
  std::string owner;  // the page's window
  std::string id, text, accelerator, predefined;
  bool enabled = true, checked = false, has_icon = false;
  std::vector<std::shared_ptr<MenuNode>> items;
  // The nodes holding this one, each with the number of times it holds it.
  std::vector<std::pair<std::weak_ptr<MenuNode>, std::size_t>> parents;
  std::vector<std::weak_ptr<Menu>> rendered;
  // What rendering this node gives: the items on every level below it, and those levels.
  std::size_t extent_items = 0;
  int extent_levels = 0;
  bool container() const { return kind == Kind::Menu || kind == Kind::Submenu; }
};
using NodeRef = std::shared_ptr<MenuNode>;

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

ordered_json node_json(const MenuNode& n) { return ordered_json{{"rid", n.rid}, {"id", n.id}, {"kind", kind_name(n.kind)}}; }

MenuItem to_item(const MenuNode& n, int depth);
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
      it.kind = MenuItem::Kind::Submenu;
      it.submenu = std::make_shared<Menu>();
      if (depth < kMaxMenuDepth) render(n, *it.submenu, depth + 1);
      break;
    case MenuNode::Kind::Check: it.kind = MenuItem::Kind::Check; break;
    case MenuNode::Kind::Icon: it.kind = MenuItem::Kind::Icon; break;
    case MenuNode::Kind::Predefined:
      it.kind = n.predefined == "separator" ? MenuItem::Kind::Separator : MenuItem::Kind::Predefined;
      it.predefined = n.predefined;
      break;
    case MenuNode::Kind::Text: it.kind = MenuItem::Kind::Text; break;
  }
  return it;
}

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
  std::deque<NodeRef> todo{n};
  std::set<const MenuNode*> seen;
  while (!todo.empty()) {
    NodeRef cur = todo.front();
    todo.pop_front();
    if (!seen.insert(cur.get()).second) continue;
    auto& r = cur->rendered;
    r.erase(std::remove_if(r.begin(), r.end(), [](const std::weak_ptr<Menu>& w) { return w.expired(); }), r.end());
    for (auto& w : r)
      if (auto m = w.lock()) {
        render(*cur, *m, 0);
        if (m->on_change) m->on_change();
      }
    for (auto& [p, times] : cur->parents)
      if (auto pp = p.lock()) todo.push_back(pp);
  }
}

// Counts one more holding of `child` by `parent`, or one less: a node may hold another
// many times.
void link(const NodeRef& parent, const NodeRef& child, bool more) {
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

struct Extent {
  std::size_t items = 0;
  int levels = 0;
};

// The extents of `parent` and of every node holding it once `add` joins `parent`'s items,
// from the kept extents of the nodes below them; every node is counted once, so the cost
// grows with the nodes and holdings, never with the rendered size.
std::map<MenuNode*, Extent> extents_with(const MenuNode& parent, const std::set<MenuNode*>& holders,
                                         const std::vector<NodeRef>& add) {
  std::map<MenuNode*, Extent> fresh;
  auto eval = [&](auto& self, MenuNode& n) -> Extent {
    if (!holders.count(&n)) return Extent{n.extent_items, n.extent_levels};
    if (auto it = fresh.find(&n); it != fresh.end()) return it->second;
    Extent e;
    auto hold = [&](const NodeRef& c) {
      const Extent ce = self(self, *c);
      e.items = std::min(e.items + 1 + ce.items, kMaxMenuItems + 1);
      e.levels = std::max(e.levels, 1 + ce.levels);
    };
    for (const auto& c : n.items) hold(c);
    if (&n == &parent)
      for (const auto& c : add) hold(c);
    fresh[&n] = e;
    return e;
  };
  for (MenuNode* h : holders) eval(eval, *h);
  return fresh;
}

// Keeps the extents of `n` and its holders after items of `n` went.
void recount(const NodeRef& n) {
  const auto holders = holders_of(n);
  for (const auto& [node, e] : extents_with(*n, holders, {})) {
    node->extent_items = e.items;
    node->extent_levels = e.levels;
  }
}

// A rendered copy of `root` whose item clicks reach the owning page as "menu://click".
std::shared_ptr<Menu> bind_menu(CoreApp& app, const NodeRef& root) {
  auto m = std::make_shared<Menu>();
  render(*root, *m, 0);
  std::weak_ptr<MenuNode> weak = root;
  CoreApp* a = &app;
  m->on_item = [a, weak](const std::string& id) {
    auto r = weak.lock();
    if (!r) return;
    if (auto n = find_by_id(r, id); n && n->kind == MenuNode::Kind::Check) {
      n->checked = !n->checked;
      changed(n);
    }
    (void)a->emit_to(r->owner, "menu://click", json{{"id", id}});
  };
  root->rendered.push_back(m);
  return m;
}

// The node `rid` of the calling page.
NodeRef node_of(CoreApp& app, const Invocation& inv, std::uint64_t rid) {
  return resources(app).get<MenuNode>(inv.window, rid, "menu");
}

std::uint32_t g_generated = 0;

Result<NodeRef> make_node(CoreApp& app, const Invocation& inv, MenuNode::Kind kind, const json& opts, int depth);

// An entry of `items`: an existing node ({"rid": N} or N) or the options of a new one.
Result<NodeRef> item_arg(CoreApp& app, const Invocation& inv, const json& v, int depth) {
  std::optional<std::uint64_t> rid = json_u64(v);
  if (!rid && v.is_object() && v.contains("rid")) rid = json_u64(v["rid"]);
  if (rid) {
    auto n = node_of(app, inv, *rid);
    if (!n) return Err(fmt::format("menu item {} not found", *rid));
    return n;
  }
  if (!v.is_object()) return Err("a menu item is a resource id or the options of a new item");
  std::string k = v.value("kind", std::string());
  if (k.empty()) k = v.contains("items") ? "Submenu" : v.contains("item") ? "Predefined" : v.contains("checked") ? "Check" : "MenuItem";
  auto kind = kind_from(k);
  if (!kind) return Err(fmt::format("unknown menu item kind `{}`", k));
  return make_node(app, inv, *kind, v.contains("options") ? v["options"] : v, depth + 1);
}

Status add_children(CoreApp& app, const Invocation& inv, const NodeRef& parent, const json& items,
                    std::optional<std::size_t> at, int depth) {
  if (!parent->container()) return Err("this menu item holds no items");
  const json list = items.is_array() ? items : json::array({items});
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
  for (const auto& [node, e] : fresh) {
    if (e.items > kMaxMenuItems) return Err(fmt::format("a menu shows at most {} items", kMaxMenuItems));
    if (e.levels > kMaxMenuDepth) return Err(fmt::format("menus nest at most {} deep", kMaxMenuDepth));
  }
  std::size_t pos = at ? std::min(*at, parent->items.size()) : parent->items.size();
  for (auto& c : add) {
    parent->items.insert(parent->items.begin() + static_cast<std::ptrdiff_t>(pos++), c);
    link(parent, c, true);
  }
  for (const auto& [node, e] : fresh) {
    node->extent_items = e.items;
    node->extent_levels = e.levels;
  }
  return Ok();
}

Result<NodeRef> make_node(CoreApp& app, const Invocation& inv, MenuNode::Kind kind, const json& opts, int depth) {
  if (depth > kMaxMenuDepth) return Err(fmt::format("menus nest at most {} deep", kMaxMenuDepth));
  auto n = std::make_shared<MenuNode>();
  n->kind = kind;
  n->owner = inv.window;
  const json o = opts.is_object() ? opts : json::object();
  auto text = [&](const char* k) { return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string(); };
  n->id = text("id");
  n->text = text("text");
  n->accelerator = text("accelerator");
  if (o.contains("enabled") && o["enabled"].is_boolean()) n->enabled = o["enabled"].get<bool>();
  if (o.contains("checked") && o["checked"].is_boolean()) n->checked = o["checked"].get<bool>();
  n->has_icon = o.contains("icon") && !o["icon"].is_null();
  if (kind == MenuNode::Kind::Predefined) {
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
  if (n->id.empty()) n->id = fmt::format("wux-menu-{}-{}", *rid, ++g_generated);
  if (o.contains("items")) {
    if (auto st = add_children(app, inv, n, o["items"], std::nullopt, depth); !st) {
      resources(app).close(inv.window, n->rid);
      return Err(st.error());
    }
  }
  return n;
}

NodeRef default_menu(CoreApp& app, const Invocation& inv) {
  auto sub = [](const char* text, std::initializer_list<const char*> items) {
    json list = json::array();
    for (auto i : items) list.push_back(json{{"kind", "Predefined"}, {"item", i}});
    return json{{"kind", "Submenu"}, {"text", text}, {"items", list}};
  };
  const json opts{{"items",
                   {sub(app.name().c_str(), {"Quit"}),
                    sub("Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}),
                    sub("Window", {"Minimize", "CloseWindow"})}}};
  auto n = make_node(app, inv, MenuNode::Kind::Menu, opts, 0);
  return n ? *n : nullptr;
}

}  // namespace

// ---- menu ----

bool MenuAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  const std::string cmd(command);
  Args a(cmd, inv);
  auto reply = [&](const Result<ordered_json>& r) { svc::answer(inv, r); };
  if (command == "new") {
    auto kind = a.str("kind", false);
    const json* opts = a.value("options", false);
    if (!a.ok()) return true;
    auto k = kind_from(kind.value_or("Menu"));
    if (!k) return reply(Err(fmt::format("unknown menu item kind `{}`", *kind))), true;
    auto n = make_node(app, inv, *k, opts ? *opts : json::object(), 0);
    if (!n) return reply(Err(n.error())), true;
    return reply(ordered_json{{"rid", (*n)->rid}, {"id", (*n)->id}}), true;
  }
  if (command == "create_default") {
    auto n = default_menu(app, inv);
    if (!n) return reply(Err("the default menu could not be made")), true;
    return reply(ordered_json{{"rid", n->rid}, {"id", n->id}}), true;
  }
  static const char* const kOps[] = {"append",          "prepend",        "insert",         "remove",
                                     "remove_at",       "items",          "get",            "popup",
                                     "set_as_app_menu", "set_as_window_menu", "set_as_help_menu_for_nsapp",
                                     "set_as_windows_menu_for_nsapp", "text", "set_text", "is_enabled",
                                     "set_enabled",     "is_checked",     "set_checked",    "set_accelerator",
                                     "set_icon"};
  if (std::find(std::begin(kOps), std::end(kOps), command) == std::end(kOps)) return false;
  auto rid = a.u64("rid");
  if (!a.ok()) return true;
  NodeRef n = node_of(app, inv, *rid);
  if (!n) return reply(Err(fmt::format("menu item {} not found", *rid))), true;

  if (command == "append" || command == "prepend" || command == "insert") {
    const json* items = a.value("items");
    std::optional<std::uint64_t> pos;
    if (command == "insert") pos = a.u64("position");
    if (!a.ok()) return true;
    std::optional<std::size_t> at;
    if (command == "prepend") at = 0;
    if (pos) at = static_cast<std::size_t>(*pos);
    if (auto st = add_children(app, inv, n, *items, at, 0); !st) return reply(Err(st.error())), true;
    changed(n);
    return reply(ordered_json(nullptr)), true;
  }
  if (command == "remove" || command == "remove_at") {
    if (!n->container()) return reply(Err("this menu item holds no items")), true;
    std::size_t at = n->items.size();
    if (command == "remove") {
      const json* item = a.value("item");
      if (!a.ok()) return true;
      std::optional<std::uint64_t> r = json_u64(*item);
      if (!r && item->is_object() && item->contains("rid")) r = json_u64((*item)["rid"]);
      if (!r) return reply(Err(svc::invalid_type(cmd, "item", "a menu item"))), true;
      for (std::size_t i = 0; i < n->items.size(); ++i)
        if (n->items[i]->rid == *r) at = i;
      if (at == n->items.size()) return reply(Err("the item is not in this menu")), true;
    } else {
      auto p = a.u64("position");
      if (!a.ok()) return true;
      if (*p >= n->items.size()) return reply(ordered_json(nullptr)), true;
      at = static_cast<std::size_t>(*p);
    }
    NodeRef gone = n->items[at];
    n->items.erase(n->items.begin() + static_cast<std::ptrdiff_t>(at));
    link(n, gone, false);
    recount(n);
    changed(n);
    return reply(command == "remove" ? ordered_json(nullptr) : node_json(*gone)), true;
  }
  if (command == "items") {
    ordered_json out = ordered_json::array();
    for (const auto& c : n->items) out.push_back(node_json(*c));
    return reply(out), true;
  }
  if (command == "get") {
    auto id = a.str("id");
    if (!a.ok()) return true;
    auto f = find_by_id(n, *id);
    return reply(f ? node_json(*f) : ordered_json(nullptr)), true;
  }
  if (command == "popup" || command == "set_as_window_menu") {
    auto label = a.str("window", false);
    const json* at = a.value("at", false);
    if (!a.ok()) return true;
    auto w = app.window(label.value_or(inv.window));
    if (!w) return reply(Err("window not found")), true;
    if (label && *label != inv.window) return reply(Err(foreign_window(*label))), true;
    if (command == "set_as_window_menu") {
      Status st = w->set_menu(bind_menu(app, n));
      return reply(st ? Result<ordered_json>(ordered_json(nullptr)) : Err(st.error())), true;
    }
    std::optional<PhysicalPosition> pos;
    if (at && at->is_object() && at->contains("x") && at->contains("y") && (*at)["x"].is_number() &&
        (*at)["y"].is_number()) {
      double x = (*at)["x"].get<double>(), y = (*at)["y"].get<double>();
      if (at->value("type", std::string("Logical")) != "Physical") {
        auto s = w->scale_factor();
        x *= s ? *s : 1.0;
        y *= s ? *s : 1.0;
      }
      // A place the window's 32-bit pixels cannot hold is refused, not wrapped.
      if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > INT32_MAX || std::fabs(y) > INT32_MAX)
        return reply(Err(svc::invalid_type(cmd, "at", "a position in the window"))), true;
      pos = PhysicalPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
    }
    Status st = w->popup_menu(bind_menu(app, n), pos);
    return reply(st ? Result<ordered_json>(ordered_json(nullptr)) : Err(st.error())), true;
  }
  if (command == "set_as_app_menu") {
    Status st = app.set_app_menu(bind_menu(app, n));
    return reply(st ? Result<ordered_json>(ordered_json(nullptr)) : Err(st.error())), true;
  }
  // The macOS application's Help and Window menus: Linux has neither, so nothing changes.
  if (command == "set_as_help_menu_for_nsapp" || command == "set_as_windows_menu_for_nsapp")
    return reply(ordered_json(nullptr)), true;
  if (command == "text") return reply(ordered_json(n->text)), true;
  if (command == "is_enabled") return reply(ordered_json(n->enabled)), true;
  if (command == "is_checked") {
    if (n->kind != MenuNode::Kind::Check) return reply(Err("only a check item is checked")), true;
    return reply(ordered_json(n->checked)), true;
  }
  if (command == "set_text") {
    auto t = a.str("text");
    if (!a.ok()) return true;
    n->text = *t;
  } else if (command == "set_enabled") {
    auto e = a.boolean("enabled");
    if (!a.ok()) return true;
    n->enabled = *e;
  } else if (command == "set_checked") {
    auto c = a.boolean("checked");
    if (!a.ok()) return true;
    if (n->kind != MenuNode::Kind::Check) return reply(Err("only a check item is checked")), true;
    n->checked = *c;
  } else if (command == "set_accelerator") {
    auto acc = a.str("accelerator", false);
    if (!a.ok()) return true;
    n->accelerator = acc.value_or("");
  } else {  // set_icon
    const json* icon = a.value("icon", false);
    if (!a.ok()) return true;
    if (n->kind != MenuNode::Kind::Icon) return reply(Err("only an icon item has an icon")), true;
    if (icon) {
      auto r = json_u64(*icon);
      if (!r || !resources(app).get<Image>(inv.window, *r, "image"))
        return reply(Err(svc::invalid_type(cmd, "icon", "an image resource id"))), true;
    }
    n->has_icon = icon != nullptr;
  }
  changed(n);
  return reply(ordered_json(nullptr)), true;
}

// ---- image ----

bool ImageAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  const std::string cmd(command);
  Args a(cmd, inv);
  auto keep = [&](Result<Image> img) {
    if (!img) return inv.reply->reject(img.error()), void();
    auto p = std::make_shared<Image>(std::move(*img));
    const std::uint64_t cost = p->rgba.size();
    auto rid = resources(app).add(inv.window, "image", p, cost);
    if (!rid) return inv.reply->reject(rid.error()), void();
    inv.reply->resolve(*rid);
  };
  if (command == "new") {
    auto rgba = a.bytes("rgba");
    auto w = a.u64("width");
    auto h = a.u64("height");
    if (!a.ok()) return true;
    if (auto st = check_image_size(*w, *h); !st) return inv.reply->reject(st.error()), true;
    if (rgba->size() != *w * *h * 4)
      return inv.reply->reject(fmt::format("the pixels of a {}x{} image are {} bytes of RGBA", *w, *h, *w * *h * 4)), true;
    Image img;
    img.width = static_cast<std::uint32_t>(*w);
    img.height = static_cast<std::uint32_t>(*h);
    img.rgba.assign(rgba->begin(), rgba->end());
    return keep(std::move(img)), true;
  }
  if (command == "from_bytes") {
    auto bytes = a.bytes("bytes");
    if (!a.ok()) return true;
    return keep(app.decode_image(*bytes)), true;
  }
  if (command == "from_path") {
    auto path = a.str("path");
    if (!a.ok()) return true;
    // A file inside the file-system scope, else an embedded asset, else refused.
    auto bytes = fs_read_scoped(app, inv, *path, kMaxImageFileBytes);
    if (!bytes && app.context().assets)
      if (auto asset = app.context().assets->get(*path)) bytes = std::move(*asset);
    if (!bytes) return inv.reply->reject(bytes.error()), true;
    if (bytes->size() > kMaxImageFileBytes)
      return inv.reply->reject(fmt::format("the image file is larger than {} bytes", kMaxImageFileBytes)), true;
    return keep(app.decode_image(*bytes)), true;
  }
  if (command == "rgba" || command == "size") {
    auto rid = a.u64("rid");
    if (!a.ok()) return true;
    auto img = resources(app).get<Image>(inv.window, *rid, "image");
    if (!img) return inv.reply->reject(fmt::format("image {} not found", *rid)), true;
    if (command == "size") return inv.reply->resolve(ordered_json{{"width", img->width}, {"height", img->height}}), true;
    const std::string_view px(reinterpret_cast<const char*>(img->rgba.data()), img->rgba.size());
    return inv.reply->resolve_text(byte_array_text(px)), true;
  }
  return false;
}

// ---- resources ----

bool ResourcesAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  if (command != "close") return false;
  const std::string cmd(command);
  Args a(cmd, inv);
  auto rid = a.u64("rid");
  if (!a.ok()) return true;
  if (!resources(app).close(inv.window, *rid)) return inv.reply->reject(fmt::format("resource {} not found", *rid)), true;
  inv.reply->resolve(nullptr);
  return true;
}

void ResourcesAreaService::window_closed(CoreApp& app, const std::string& label) { resources(app).close_all(label); }

// ---- tray: the page-made icons ----

namespace {

// The tray a command names: its resource id (a page-made tray) or its tray id.
TrayRef tray_arg(CoreApp& app, const Invocation& inv, const json& v) {
  if (v.is_string()) return app.tray_by_id(v.get<std::string>());
  if (auto rid = json_u64(v))
    if (auto id = resources(app).get<std::string>(inv.window, *rid, "tray")) return app.tray_by_id(*id);
  return nullptr;
}

Result<std::shared_ptr<Image>> image_arg(CoreApp& app, const Invocation& inv, const json* v) {
  if (!v) return std::shared_ptr<Image>();
  auto rid = json_u64(*v);
  auto img = rid ? resources(app).get<Image>(inv.window, *rid, "image") : nullptr;
  if (!img) return Err("the icon is not an image of this page");
  return img;
}

}  // namespace

bool handle_tray_command(CoreApp& app, std::string_view command, Invocation& inv) {
  const std::string cmd(command);
  Args a(cmd, inv);
  auto done = [&](const Status& st) {
    if (st)
      inv.reply->resolve(nullptr);
    else
      inv.reply->reject(st.error());
  };
  if (command == "new") {
    const json* o = a.value("options", false);
    if (!a.ok()) return true;
    const json opts = o && o->is_object() ? *o : json::object();
    TrayConfig cfg;
    static std::uint32_t counter = 0;
    cfg.id = opts.contains("id") && opts["id"].is_string() ? opts["id"].get<std::string>()
                                                            : fmt::format("wux-tray-{}", ++counter);
    if (app.tray_by_id(cfg.id)) return inv.reply->reject(fmt::format("a tray icon with id `{}` already exists", cfg.id)), true;
    if (opts.contains("tooltip") && opts["tooltip"].is_string()) cfg.tooltip = opts["tooltip"].get<std::string>();
    if (opts.contains("title") && opts["title"].is_string()) cfg.title = opts["title"].get<std::string>();
    if (opts.contains("showMenuOnLeftClick") && opts["showMenuOnLeftClick"].is_boolean())
      cfg.menu_on_left_click = opts["showMenuOnLeftClick"].get<bool>();
    if (opts.contains("icon") && !opts["icon"].is_null()) {
      auto img = image_arg(app, inv, &opts["icon"]);
      if (!img) return inv.reply->reject(img.error()), true;
      cfg.icon_rgba = (*img)->rgba;
      cfg.icon_width = (*img)->width;
      cfg.icon_height = (*img)->height;
    }
    if (opts.contains("menu") && !opts["menu"].is_null()) {
      auto rid = json_u64(opts["menu"]);
      auto n = rid ? resources(app).get<MenuNode>(inv.window, *rid, "menu") : nullptr;
      if (!n) return inv.reply->reject("the menu is not a menu of this page"), true;
      cfg.menu = bind_menu(app, n);
    }
    CoreApp* ap = &app;
    const std::string id = cfg.id, owner = inv.window;
    cfg.on_menu = [ap, id](const std::string& item) {
      if (auto t = ap->tray_by_id(id))
        if (auto m = t->menu(); m && m->on_item) m->on_item(item);
    };
    cfg.on_click = [ap, id, owner] { (void)ap->emit_to(owner, "tray://click", json{{"id", id}}); };
    auto tray = app.create_tray(std::move(cfg));
    if (!tray) return inv.reply->reject(tray.error()), true;
    auto rid = resources(app).add(inv.window, "tray", std::make_shared<std::string>(id), 4096,
                                  [ap, id] { ap->remove_tray(id); });
    if (!rid) {
      app.remove_tray(id);
      return inv.reply->reject(rid.error()), true;
    }
    inv.reply->resolve(ordered_json{{"rid", *rid}, {"id", id}});
    return true;
  }
  if (command == "remove_by_id") {
    auto id = a.str("id");
    if (!a.ok()) return true;
    app.remove_tray(*id);
    inv.reply->resolve(nullptr);
    return true;
  }
  static const char* const kOps[] = {"set_icon",  "set_icon_as_template", "set_menu",         "set_show_menu_on_left_click",
                                     "set_title", "set_visible",          "set_temp_dir_path"};
  if (std::find(std::begin(kOps), std::end(kOps), command) == std::end(kOps)) return false;
  const json* rid = a.value("rid");
  if (!a.ok()) return true;
  TrayRef t = tray_arg(app, inv, *rid);
  if (!t) return inv.reply->reject("tray icon not found"), true;
  if (command == "set_icon") {
    auto img = image_arg(app, inv, a.value("icon", false));
    if (!a.ok()) return true;
    if (!img) return inv.reply->reject(img.error()), true;
    if (!*img) return done(t->set_icon(std::nullopt, 0, 0)), true;
    return done(t->set_icon((*img)->rgba, (*img)->width, (*img)->height)), true;
  }
  if (command == "set_menu") {
    const json* m = a.value("menu", false);
    if (!a.ok()) return true;
    if (!m) return done(t->set_menu(nullptr)), true;
    auto r = json_u64(*m);
    auto n = r ? resources(app).get<MenuNode>(inv.window, *r, "menu") : nullptr;
    if (!n) return inv.reply->reject("the menu is not a menu of this page"), true;
    return done(t->set_menu(bind_menu(app, n))), true;
  }
  if (command == "set_title") {
    auto title = a.str("title", false);
    if (!a.ok()) return true;
    return done(t->set_title(title)), true;
  }
  if (command == "set_visible") {
    auto v = a.boolean("visible");
    if (!a.ok()) return true;
    return done(t->set_visible(*v)), true;
  }
  if (command == "set_show_menu_on_left_click") {
    auto v = a.boolean("onLeft");
    if (!a.ok()) return true;
    return done(t->set_menu_on_left_click(*v)), true;
  }
  // Template icons are macOS's; and the icon files stay in our own cache folder, never in
  // a folder the page names.
  (void)a.value(command == "set_icon_as_template" ? "asTemplate" : "path", false);
  if (!a.ok()) return true;
  inv.reply->resolve(nullptr);
  return true;
}

}  // namespace wux::platform
