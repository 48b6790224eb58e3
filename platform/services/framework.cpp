#include "platform/services/framework.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <filesystem>

#include "platform/services/resources.h"
#include "platform/services/service_args.h"

namespace wux::platform {
namespace {

namespace fs = std::filesystem;
using svc::Args;

ordered_json size_json(PhysicalSize s) { return ordered_json{{"width", s.width}, {"height", s.height}}; }
ordered_json position_json(PhysicalPosition p) { return ordered_json{{"x", p.x}, {"y", p.y}}; }
ordered_json monitor_json(const Monitor& m) {
  return ordered_json{{"name", m.name},
                      {"size", size_json(m.size)},
                      {"position", position_json(m.position)},
                      {"scaleFactor", m.scale_factor}};
}
ordered_json optional_monitor(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : ordered_json(nullptr); }

// The window a command addresses: its `label` argument, else the caller's window. A page
// may read another window's state, but what changes a window (`acts`) reaches only its own.
Result<WindowRef> target_window(CoreApp& app, Invocation& inv, Args& a, bool acts) {
  std::string label = inv.window;
  if (auto l = a.str("label", false)) label = *l;
  if (!a.ok()) return Err(std::string());
  auto w = app.window(label);
  if (!w) return Err("window not found");
  if (acts && label != inv.window) return Err(foreign_window(label));
  return w;
}

// Page coordinates as the 32-bit pixels windows and menus take: refused when not finite or
// beyond that range, never wrapped or saturated into another place.
std::optional<std::int32_t> pixels(double v) {
  if (!std::isfinite(v) || v < static_cast<double>(INT32_MIN) || v > static_cast<double>(INT32_MAX)) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::optional<Monitor> monitor_at(const CoreApp& app, std::int64_t x, std::int64_t y) {
  for (const Monitor& m : app.monitors()) {
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<std::int64_t>(m.size.width) &&
        y < m.position.y + static_cast<std::int64_t>(m.size.height))
      return m;
  }
  return std::nullopt;
}

// Trailing separators do not name a component ("a/b/" is "a/b").
fs::path trimmed(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

std::string normal(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// ---- app ----

bool AppAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  if (command == "name") return inv.reply->resolve(app.name()), true;
  if (command == "version") return inv.reply->resolve(app.version()), true;
  if (command == "identifier") return inv.reply->resolve(app.identifier()), true;
  if (command == "framework_version") return inv.reply->resolve(kFrameworkVersion), true;
  // Not installed from a package: no bundle type.
  if (command == "bundle_type") return inv.reply->resolve(nullptr), true;
  if (command == "register_listener" || command == "remove_listener") {
    const std::string cmd(command);
    Args a(cmd, inv);
    auto event = a.str("event");
    auto id = command == "remove_listener" ? a.u64("id") : std::optional<std::uint64_t>();
    if (!a.ok()) return true;
    std::lock_guard l(m_);
    auto& ids = listeners_[inv.window][*event];
    if (command == "register_listener") {
      // Bounded like every per-page table.
      if (ids.size() >= 1024) return inv.reply->reject("too many listeners for this event"), true;
      ids.push_back(next_);
      inv.reply->resolve(next_++);
      return true;
    }
    ids.erase(std::remove(ids.begin(), ids.end(), static_cast<std::uint32_t>(*id)), ids.end());
    inv.reply->resolve(nullptr);
    return true;
  }
  return false;
}

void AppAreaService::window_closed(CoreApp&, const std::string& label) {
  std::lock_guard l(m_);
  listeners_.erase(label);
}

// ---- event ----

bool EventAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  const std::string cmd(command);
  Args a(cmd, inv);
  if (command == "listen") {
    auto event = a.str("event");
    if (!a.ok()) return true;
    if (!valid_event_name(*event)) {
      inv.reply->reject(
          "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, `/`, "
          "`:` and `_`.");
      return true;
    }
    std::uint32_t id;
    {
      std::lock_guard l(m_);
      // A page that listens without end must not grow the process without end.
      std::size_t held = 0;
      for (const auto& [name, ids] : reg_[inv.window]) held += ids.size();
      if (held >= kMaxListenersPerPage) {
        inv.reply->reject(fmt::format("too many event listeners in window {} (at most {})", inv.window,
                                      kMaxListenersPerPage));
        return true;
      }
      id = next_++;
      reg_[inv.window][*event].push_back(id);
    }
    inv.reply->resolve(id);
    return true;
  }
  if (command == "unlisten") {
    auto event = a.str("event");
    auto id = a.u64("eventId", false);
    if (!a.ok()) return true;
    if (id) {
      std::lock_guard l(m_);
      auto& events = reg_[inv.window];
      auto& ids = events[*event];
      ids.erase(std::remove(ids.begin(), ids.end(), static_cast<std::uint32_t>(*id)), ids.end());
      if (ids.empty()) events.erase(*event);
    }
    inv.reply->resolve(nullptr);
    return true;
  }
  if (command == "emit" || command == "emit_to") {
    std::string label;
    if (command == "emit_to") {
      const json* t = a.value("target");
      if (!a.ok()) return true;
      if (t->is_string()) {
        label = t->get<std::string>();
      } else if (t->is_object() && t->contains("label") && (*t)["label"].is_string()) {
        label = (*t)["label"].get<std::string>();
      } else if (t->is_object() && t->contains("kind") && (*t)["kind"] == "Any") {
        label.clear();
      } else {
        inv.reply->reject(svc::invalid_type(cmd, "target", "a window label or an event target"));
        return true;
      }
    }
    auto event = a.str("event");
    if (!a.ok()) return true;
    if (!valid_event_name(*event)) {
      inv.reply->reject(fmt::format(
          "invalid args `event` for command `{}`: Event name must include only alphanumeric characters, `-`, `/`, "
          "`:` and `_`.",
          cmd));
      return true;
    }
    const json* payload = a.value("payload", false);
    const json p = payload ? *payload : json(nullptr);
    Status st = (command == "emit" || label.empty()) ? app.emit(*event, p) : app.emit_to(label, *event, p);
    if (st)
      inv.reply->resolve(nullptr);
    else
      inv.reply->reject(st.error());
    return true;
  }
  return false;
}

std::size_t EventAreaService::listeners(const std::string& window, const std::string& event) const {
  std::lock_guard l(m_);
  auto w = reg_.find(window);
  if (w == reg_.end()) return 0;
  auto e = w->second.find(event);
  return e == w->second.end() ? 0 : e->second.size();
}

void EventAreaService::window_closed(CoreApp&, const std::string& label) {
  std::lock_guard l(m_);
  reg_.erase(label);
}

// ---- path ----

bool PathAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  const std::string cmd(command);
  Args a(cmd, inv);
  auto paths_arg = [&]() -> std::optional<std::vector<std::string>> {
    const json* v = a.value("paths");
    if (!v) return std::nullopt;
    if (!v->is_array() || !std::all_of(v->begin(), v->end(), [](const json& e) { return e.is_string(); })) {
      inv.reply->reject(svc::invalid_type(cmd, "paths", "a sequence of strings"));
      return std::nullopt;
    }
    return v->get<std::vector<std::string>>();
  };
  if (command == "basename") {
    auto path = a.str("path");
    auto ext = a.str("ext", false);
    if (!a.ok()) return true;
    std::string name = trimmed(*path).filename().string();
    if (name.empty() || name == "/" || name == "." || name == "..") {
      inv.reply->reject("Couldn't get the basename");
      return true;
    }
    if (ext && !ext->empty() && name.size() > ext->size() && name.compare(name.size() - ext->size(), ext->size(), *ext) == 0)
      name.resize(name.size() - ext->size());
    inv.reply->resolve(name);
    return true;
  }
  if (command == "dirname") {
    auto path = a.str("path");
    if (!a.ok()) return true;
    const fs::path p = trimmed(*path);
    if (!p.has_parent_path() || p == p.root_path()) {
      inv.reply->reject("Couldn't get the parent directory");
      return true;
    }
    inv.reply->resolve(p.parent_path().string());
    return true;
  }
  if (command == "extname") {
    auto path = a.str("path");
    if (!a.ok()) return true;
    const std::string ext = trimmed(*path).filename().extension().string();
    if (ext.size() < 2) {
      inv.reply->reject("Couldn't get the extension of the file");
      return true;
    }
    inv.reply->resolve(ext.substr(1));
    return true;
  }
  if (command == "is_absolute") {
    auto path = a.str("path");
    if (!a.ok()) return true;
    inv.reply->resolve(!path->empty() && path->front() == '/');
    return true;
  }
  if (command == "normalize") {
    auto path = a.str("path");
    if (!a.ok()) return true;
    inv.reply->resolve(normal(*path));
    return true;
  }
  if (command == "join" || command == "resolve") {
    auto parts = paths_arg();
    if (!parts) return true;
    fs::path p;
    if (command == "resolve") {
      std::error_code ec;
      p = fs::current_path(ec);
    }
    for (const auto& s : *parts) p /= s;
    inv.reply->resolve(normal(p));
    return true;
  }
  if (command == "resolve_directory") {
    const json* d = a.value("directory");
    auto sub = a.str("path", false);
    if (!a.ok()) return true;
    const Folders& f = app.folders();
    const std::string key = d->is_string() ? d->get<std::string>() : d->dump();
    std::string base;
    if (key == "home") base = f.home;
    else if (key == "appData" || key == "appLocalData") base = f.data;
    else if (key == "appCache") base = f.cache;
    else if (key == "appLog") base = f.log;
    else if (key == "appConfig") base = f.config.empty() ? "" : f.config + "/" + app.identifier();
    else if (key == "download") base = f.download;
    else if (key == "config") base = f.config;
    else if (key == "runtime") base = f.runtime;
    else if (key == "temp") base = "/tmp";
    if (base.empty()) {
      inv.reply->reject(fmt::format("unknown path: {}", key));
      return true;
    }
    fs::path p(base);
    if (sub && !sub->empty()) p /= *sub;
    inv.reply->resolve(normal(p));
    return true;
  }
  return false;
}

// ---- window ----

bool WindowAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  const std::string cmd(command);
  Args a(cmd, inv);
  if (command == "get_all_windows") {
    ordered_json labels = ordered_json::array();
    for (auto& w : app.windows()) labels.push_back(w->label());
    inv.reply->resolve(labels);
    return true;
  }
  if (command == "primary_monitor") return inv.reply->resolve(optional_monitor(app.primary_monitor())), true;
  if (command == "available_monitors") {
    ordered_json all = ordered_json::array();
    for (const auto& m : app.monitors()) all.push_back(monitor_json(m));
    inv.reply->resolve(all);
    return true;
  }
  if (command == "monitor_from_point") {
    auto x = a.i64("x");
    auto y = a.i64("y");
    if (!a.ok()) return true;
    inv.reply->resolve(optional_monitor(monitor_at(app, *x, *y)));
    return true;
  }

  if (command == "cursor_position") {
    auto p = app.cursor_position();
    if (!p) return inv.reply->reject(p.error()), true;
    inv.reply->resolve(position_json(*p));
    return true;
  }

  static const char* const kWindowOps[] = {
      "show",           "hide",           "close",          "set_focus",         "is_visible",
      "is_minimized",   "is_focused",     "is_maximizable", "scale_factor",      "inner_size",
      "outer_position", "set_size",       "set_position",   "center",            "current_monitor",
      "minimize",       "maximize",       "toggle_maximize", "internal_toggle_maximize", "is_maximized",
      "start_dragging", "title",          "theme",          "outer_size",        "inner_position",
      "set_focusable",  "set_resizable",  "is_always_on_top", "is_closable",     "is_decorated",
      "is_enabled",     "is_fullscreen",  "is_minimizable", "is_resizable"};
  if (std::find(std::begin(kWindowOps), std::end(kWindowOps), command) == std::end(kWindowOps)) return false;
  static const char* const kReads[] = {"is_visible",     "is_minimized",   "is_focused",     "is_maximizable",
                                       "scale_factor",   "inner_size",     "outer_position", "current_monitor",
                                       "is_maximized",   "title",          "theme",          "outer_size",
                                       "inner_position", "is_always_on_top", "is_closable",  "is_decorated",
                                       "is_enabled",     "is_fullscreen",  "is_minimizable", "is_resizable"};
  const bool acts = std::find(std::begin(kReads), std::end(kReads), command) == std::end(kReads);
  auto w = target_window(app, inv, a, acts);
  if (!a.ok()) return true;
  if (!w) {
    inv.reply->reject(w.error());
    return true;
  }
  WindowRef win = *w;
  auto done = [&](const Status& st) {
    if (st)
      inv.reply->resolve(nullptr);
    else
      inv.reply->reject(st.error());
  };
  auto value = [&](const auto& r, auto to_json) {
    if (r)
      inv.reply->resolve(to_json(*r));
    else
      inv.reply->reject(r.error());
  };
  auto same = [](auto v) { return ordered_json(v); };
  if (command == "show") return done(win->show()), true;
  if (command == "hide") return done(win->hide()), true;
  if (command == "close") return done(win->close()), true;
  if (command == "set_focus") return done(win->set_focus()), true;
  if (command == "is_visible") return value(win->is_visible(), same), true;
  if (command == "is_minimized") return value(win->is_minimized(), same), true;
  if (command == "is_focused") return value(win->is_focused(), same), true;
  if (command == "is_maximizable") return value(win->is_maximizable(), same), true;
  if (command == "scale_factor") return value(win->scale_factor(), same), true;
  if (command == "inner_size") return value(win->inner_size(), size_json), true;
  if (command == "outer_position") return value(win->outer_position(), position_json), true;
  if (command == "minimize") return done(win->minimize()), true;
  if (command == "maximize") return done(win->maximize()), true;
  if (command == "start_dragging") return done(win->start_dragging()), true;
  if (command == "title") return value(win->current_title(), same), true;
  if (command == "theme") return value(win->theme(), same), true;
  if (command == "outer_size") return value(win->outer_size(), size_json), true;
  if (command == "inner_position") return value(win->inner_position(), position_json), true;
  static const std::pair<const char*, bool WindowFlags::*> kFlags[] = {
      {"is_maximized", &WindowFlags::maximized},     {"is_always_on_top", &WindowFlags::always_on_top},
      {"is_closable", &WindowFlags::closable},       {"is_decorated", &WindowFlags::decorated},
      {"is_enabled", &WindowFlags::enabled},         {"is_fullscreen", &WindowFlags::fullscreen},
      {"is_minimizable", &WindowFlags::minimizable}, {"is_resizable", &WindowFlags::resizable}};
  for (const auto& [name, member] : kFlags)
    if (command == name) return value(win->flags(), [m = member](const WindowFlags& f) { return ordered_json(f.*m); }), true;
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    auto f = win->flags();
    if (!f) return inv.reply->reject(f.error()), true;
    // The title-bar double click only zooms a window the user may zoom.
    if (command == "internal_toggle_maximize") {
      auto zoomable = win->is_maximizable();
      if (!f->resizable || !zoomable || !*zoomable) return inv.reply->resolve(nullptr), true;
    }
    return done(f->maximized ? win->unmaximize() : win->maximize()), true;
  }
  if (command == "set_focusable" || command == "set_resizable") {
    auto on = a.boolean("value");
    if (!a.ok()) return true;
    return done(command == "set_focusable" ? win->set_focusable(*on) : win->set_resizable(*on)), true;
  }
  if (command == "current_monitor") {
    auto pos = win->outer_position();
    inv.reply->resolve(optional_monitor(pos ? monitor_at(app, pos->x, pos->y) : std::nullopt));
    return true;
  }
  if (command == "center") {
    auto m = app.primary_monitor();
    auto size = win->inner_size();
    if (!m || !size) {
      inv.reply->reject(size ? "no monitor to centre on" : size.error());
      return true;
    }
    const PhysicalPosition p{
        m->position.x + (static_cast<std::int32_t>(m->size.width) - static_cast<std::int32_t>(size->width)) / 2,
        m->position.y + (static_cast<std::int32_t>(m->size.height) - static_cast<std::int32_t>(size->height)) / 2};
    return done(win->set_position(p)), true;
  }
  // set_size / set_position: {value: {type: "Logical" | "Physical", ...}}
  const json* v = a.value("value");
  if (!a.ok()) return true;
  std::string kind;
  if (v->is_object()) {
    auto t = v->find("type");
    kind = t == v->end() ? "Logical" : t->is_string() ? t->get<std::string>() : std::string();
  }
  auto sc = win->scale_factor();
  const double scale = sc && std::isfinite(*sc) && *sc > 0 ? *sc : 1.0;
  if (command == "set_size") {
    auto wd = v->is_object() && v->contains("width") && (*v)["width"].is_number() ? (*v)["width"].get<double>() : -1;
    auto ht = v->is_object() && v->contains("height") && (*v)["height"].is_number() ? (*v)["height"].get<double>() : -1;
    // In physical pixels, a size fits the 32-bit range the desktop takes.
    const double f = kind == "Physical" ? 1.0 : scale;
    const auto pw = pixels(wd * f), ph = pixels(ht * f);
    if (!(wd > 0) || !(ht > 0) || !pw || !ph || (kind != "Logical" && kind != "Physical")) {
      inv.reply->reject(svc::invalid_type(cmd, "value", "a logical or physical size"));
      return true;
    }
    if (kind == "Physical") {
      wd /= scale;
      ht /= scale;
    }
    return done(win->set_size(LogicalSize{wd, ht})), true;
  }
  // set_position
  const bool has = v->is_object() && v->contains("x") && v->contains("y") && (*v)["x"].is_number() && (*v)["y"].is_number();
  const double x = has ? (*v)["x"].get<double>() : 0, y = has ? (*v)["y"].get<double>() : 0;
  const double f = kind == "Physical" ? 1.0 : scale;
  const auto px = pixels(x * f), py = pixels(y * f);
  if (!has || !px || !py || (kind != "Logical" && kind != "Physical")) {
    inv.reply->reject(svc::invalid_type(cmd, "value", "a logical or physical position"));
    return true;
  }
  if (kind == "Physical") return done(win->set_position(PhysicalPosition{*px, *py})), true;
  return done(win->set_position_logical(LogicalPosition{x, y})), true;
}

// ---- webview ----

bool WebviewAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  const std::string cmd(command);
  Args a(cmd, inv);
  if (command == "get_all_webviews") {
    ordered_json all = ordered_json::array();
    for (auto& w : app.windows()) all.push_back(ordered_json{{"windowLabel", w->label()}, {"label", w->label()}});
    inv.reply->resolve(all);
    return true;
  }
  if (command != "webview_position" && command != "webview_size" && command != "print" &&
      command != "internal_toggle_devtools")
    return false;
  const bool acts = command == "print" || command == "internal_toggle_devtools";
  auto w = target_window(app, inv, a, acts);
  if (!a.ok()) return true;
  if (!w) return inv.reply->reject(w.error() == "window not found" ? "webview not found" : w.error()), true;
  if (command == "print" || command == "internal_toggle_devtools") {
    Status st = command == "print" ? (*w)->print() : (*w)->toggle_devtools();
    if (st)
      inv.reply->resolve(nullptr);
    else
      inv.reply->reject(st.error());
    return true;
  }
  if (command == "webview_size") {
    auto s = (*w)->inner_size();
    if (s)
      inv.reply->resolve(size_json(*s));
    else
      inv.reply->reject(s.error());
  } else {
    // The one webview fills its window.
    inv.reply->resolve(ordered_json{{"x", 0}, {"y", 0}});
  }
  return true;
}

// ---- tray ----

bool TrayAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  const std::string cmd(command);
  Args a(cmd, inv);
  if (command == "get_by_id") {
    auto id = a.str("id");
    if (!a.ok()) return true;
    inv.reply->resolve(app.tray_by_id(*id) ? ordered_json(*id) : ordered_json(nullptr));
    return true;
  }
  if (command == "set_tooltip") {
    // `rid` is a tray id, or the resource id of a tray the page made.
    std::optional<std::string> id;
    if (const json* r = inv.args.is_object() ? &inv.args : nullptr; r && r->contains("rid") && (*r)["rid"].is_number()) {
      if (auto p = resources(app).get<std::string>(inv.window, json_u64((*r)["rid"]).value_or(0), "tray")) id = *p;
      else id = std::string();
      (void)a.value("rid");
    } else {
      id = a.str("rid");
    }
    auto text = a.str("tooltip", false);
    if (!a.ok()) return true;
    auto t = app.tray_by_id(*id);
    if (!t) return inv.reply->reject("tray icon not found"), true;
    Status st = t->set_tooltip(text.value_or(""));
    if (st)
      inv.reply->resolve(nullptr);
    else
      inv.reply->reject(st.error());
    return true;
  }
  return handle_tray_command(app, command, inv);
}

std::vector<std::unique_ptr<Service>> make_framework_services() {
  std::vector<std::unique_ptr<Service>> out;
  out.push_back(std::make_unique<AppAreaService>());
  out.push_back(std::make_unique<EventAreaService>());
  out.push_back(std::make_unique<WindowAreaService>());
  out.push_back(std::make_unique<WebviewAreaService>());
  out.push_back(std::make_unique<MenuAreaService>());
  out.push_back(std::make_unique<TrayAreaService>());
  out.push_back(std::make_unique<PathAreaService>());
  out.push_back(std::make_unique<ImageAreaService>());
  out.push_back(std::make_unique<ResourcesAreaService>());
  return out;
}

}  // namespace wux::platform
