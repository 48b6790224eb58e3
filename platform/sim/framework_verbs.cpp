// Control verbs over what the framework areas model in the simulation: window state, the
// pointer (and a drag that follows it), menus shown by pages, and tray icons.
#include <mutex>

#include <fmt/format.h>

#include "platform/sim/control.h"
#include "platform/sim/sim_app.h"

namespace wux::platform::sim {

ordered_json menu_json(const Menu& m, int depth);

namespace {

Result<std::shared_ptr<SimWindow>> window_of(SimApp& app, const json& req) {
  const std::string label = req.value("window", std::string("main"));
  auto w = app.sim_window(label);
  if (!w) return Err(fmt::format("no window `{}`", label));
  return w;
}

// An item the user can pick: there, enabled, neither a separator nor a submenu.
bool menu_has(const Menu& m, const std::string& id) {
  const MenuItem* it = m.find(id);
  return it && it->enabled && it->kind != MenuItem::Kind::Submenu && it->kind != MenuItem::Kind::Separator;
}

}  // namespace

void register_framework_verbs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // {"window"} -> the window's modelled state.
    register_control_verb("window.model", [](SimApp& app, const json& req) -> Result<ordered_json> {
      auto w = window_of(app, req);
      WUX_TRY(w);
      return (*w)->state();
    });
    // {"window", "theme": "light"|"dark"}: the desktop's theme as this window sees it.
    register_control_verb("window.theme", [](SimApp& app, const json& req) -> Result<ordered_json> {
      auto w = window_of(app, req);
      WUX_TRY(w);
      const std::string t = req.value("theme", std::string());
      if (t != "light" && t != "dark") return Err("theme is \"light\" or \"dark\"");
      (*w)->set_theme(t);
      return ordered_json(nullptr);
    });
    // {"x", "y"}: moves the pointer (physical); {"release": true} lets its button go.
    register_control_verb("pointer.move", [](SimApp& app, const json& req) -> Result<ordered_json> {
      if (req.contains("x") && req.contains("y")) {
        auto x = json_i64(req["x"]), y = json_i64(req["y"]);
        if (!x || !y) return Err("x and y are integers");
        app.move_pointer({static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)});
      }
      if (req.value("release", false)) app.release_pointer();
      auto p = app.cursor_position();
      return ordered_json{{"x", p->x}, {"y", p->y}};
    });
    // {"target": "app"|"window"|"popup", "window", "id"}: the user picks a menu item.
    register_control_verb("menu.click_shown", [](SimApp& app, const json& req) -> Result<ordered_json> {
      const std::string target = req.value("target", std::string("popup"));
      const std::string id = req.value("id", std::string());
      std::shared_ptr<Menu> m;
      std::shared_ptr<SimWindow> w;
      if (target == "app") {
        m = app.app_menu();
      } else {
        auto r = window_of(app, req);
        WUX_TRY(r);
        w = *r;
        m = target == "window" ? w->window_menu() : w->popup();
      }
      if (!m) return Err(fmt::format("no {} menu is shown", target));
      if (!menu_has(*m, id)) return Err(fmt::format("the {} menu has no enabled item `{}`", target, id));
      if (target == "popup") w->dismiss_popup();
      if (m->on_item)
        m->on_item(id);
      else
        app.menu_event(id);
      return ordered_json(nullptr);
    });
    // {"window"} -> the menus a page set or popped up there, and the application menu.
    register_control_verb("menu.shown", [](SimApp& app, const json& req) -> Result<ordered_json> {
      auto w = window_of(app, req);
      WUX_TRY(w);
      auto am = app.app_menu();
      auto wm = (*w)->window_menu();
      auto pm = (*w)->popup();
      return ordered_json{{"app", am ? menu_json(*am, 0) : ordered_json(nullptr)},
                          {"window", wm ? menu_json(*wm, 0) : ordered_json(nullptr)},
                          {"popup", pm ? menu_json(*pm, 0) : ordered_json(nullptr)}};
    });
    // {"id"} -> the tray icon's state; {"id", "click": true} clicks the icon, {"id", "item"}
    // one of its menu items.
    register_control_verb("tray.state", [](SimApp& app, const json& req) -> Result<ordered_json> {
      const std::string id = req.value("id", std::string());
      auto s = app.tray_state(id);
      if (!s) return Err(fmt::format("no tray icon `{}`", id));
      return *s;
    });
    register_control_verb("tray.press", [](SimApp& app, const json& req) -> Result<ordered_json> {
      const std::string id = req.value("id", std::string());
      const bool ok = req.contains("item") && req["item"].is_string() ? app.click_tray_item(id, req["item"].get<std::string>())
                                                                       : app.click_tray_icon(id);
      if (!ok) return Err(fmt::format("no tray icon `{}`", id));
      return ordered_json(nullptr);
    });
  });
}

}  // namespace wux::platform::sim
