/*
 * Answers a page's commands about the app, events, paths, windows, webviews and trays. Each
 * service's `handle` passes the command to a static table built on first use, whose entries take
 * typed arguments and return JSON or an error text. Commands that address a window by label first
 * go through `target_window`, which finds it and refuses to act on another page's window. The app
 * and event services also keep listeners by window, then event, each entry marked with the page
 * that made it, all under the service's `m_`. Those tables shrink through the page's own remove
 * commands and through `page_gone` and `window_closed`.
 */
#include "platform/services/framework.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <filesystem>

#include "platform/services/resources.h"
#include "platform/services/service_table.h"

namespace wux::platform {
namespace {

namespace fs = std::filesystem;

ordered_json size_json(PhysicalSize s) { return ordered_json{{"width", s.width}, {"height", s.height}}; }
ordered_json position_json(PhysicalPosition p) { return ordered_json{{"x", p.x}, {"y", p.y}}; }
ordered_json monitor_json(const Monitor& m) {
  return ordered_json{{"name", m.name},
                      {"size", size_json(m.size)},
                      {"position", position_json(m.position)},
                      {"scaleFactor", m.scale_factor}};
}
// No monitor is an answer, not an error: the page gets a JSON null.
ordered_json optional_monitor(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : ordered_json(nullptr); }

// The window a command addresses: its `label` argument, else the caller's window. A page
// may read another window's state, but what changes a window (`acts`) reaches only its own.
Result<WindowRef> target_window(ServiceCall& c, const std::optional<std::string>& given, bool acts) {
  const std::string& label = given ? *given : c.inv.window;
  auto w = c.app.window(label);
  // Existence is tested before ownership, so acting on an unknown label reports a missing window,
  // not a foreign one. `on_webview` compares this exact text, so the two must change together.
  if (!w) return Err("window not found");
  if (acts && label != c.inv.window) return Err(foreign_window(label));
  return w;
}

// Page coordinates as the 32-bit pixels windows and menus take: refused when not finite or
// beyond that range, never wrapped or saturated into another place.
std::optional<std::int32_t> pixels(double v) {
  // The range test has to come before the cast, because converting a double outside the target's
  // range is undefined behaviour. Both limits are exact as doubles: 2147483647 passes and
  // 2147483647.5 is refused.
  if (!std::isfinite(v) || v < static_cast<double>(INT32_MIN) || v > static_cast<double>(INT32_MAX)) return std::nullopt;
  // The cast drops the fraction towards zero: 10.9 gives 10 and -10.7 gives -10.
  return static_cast<std::int32_t>(v);
}

// Finds the monitor holding a point in physical pixels. If monitors overlap, as mirrored ones do,
// the first in the application's order wins.
std::optional<Monitor> monitor_at(const CoreApp& app, std::int64_t x, std::int64_t y) {
  for (const Monitor& m : app.monitors()) {
    // Left and top edges belong to a monitor, right and bottom edges do not: one at x 0 and 1920
    // wide holds 0 to 1919, and 1920 falls to its neighbour. The sums are made in 64 bits, so a
    // monitor near the 32-bit limit does not overflow.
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

// Cleans a path by its text alone: the disk is not read and symbolic links are not followed.
// "a/./b/../c/" becomes "a/c/" and then "a/c"; the root "/" keeps its one separator, and an empty
// path becomes ".".
std::string normal(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

// A page's unlisten reaches only its own listeners: ids count for the whole process, and
// headless every page connection plays the same windows.
void drop_listener(PageListeners& reg, const Invocation& inv, const std::string& event, std::uint64_t id) {
  // The caller holds the lock that guards `reg`. Lookups use `find`, since indexing would leave
  // empty entries behind for windows or events nobody listens to. An unknown id is silently
  // ignored.
  auto w = reg.find(inv.window);
  if (w == reg.end()) return;
  auto e = w->second.find(event);
  if (e == w->second.end()) return;
  std::erase_if(e->second, [&](const PageListener& x) { return x.id == id && x.page == inv.page; });
  // Empty levels are removed from the inside out, so a page that listens to ever new event names
  // and unlistens leaves nothing behind. Erasing the event leaves the window's iterator valid for
  // the next line.
  if (e->second.empty()) w->second.erase(e);
  if (w->second.empty()) reg.erase(w);
}

// Removes the listeners of a page that went away and prunes the levels this empties; listeners of
// other pages in the same window stay. The caller holds the lock that guards `reg`.
void drop_page_listeners(PageListeners& reg, const GonePage& page) {
  for (auto w = reg.begin(); w != reg.end();) {
    for (auto e = w->second.begin(); e != w->second.end();) {
      std::erase_if(e->second, [&](const PageListener& x) { return page.made(w->first, x.page); });
      // `erase` hands back the following entry, so the loop advances exactly once whether the
      // entry is kept or removed. Advancing an erased iterator would be undefined.
      e = e->second.empty() ? w->second.erase(e) : std::next(e);
    }
    w = w->second.empty() ? reg.erase(w) : std::next(w);
  }
}

// Accepts a non-empty name of letters, digits and four punctuation marks: "user:login/ok" passes,
// while "user login" and "a.b" do not.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // The cast to unsigned char is needed because `isalnum` is undefined for negative values, which
  // bytes of UTF-8 text can be where char is signed.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// ---- app ----

bool AppAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  return commands().handle(*this, app, command, inv);
}

const ServiceTable<AppAreaService>& AppAreaService::commands() {
  // The table is built once, on the first call, and shared by every instance of the service. That
  // is why handlers get the service as an argument instead of capturing one.
  static const ServiceTable<AppAreaService> t = [] {
    ServiceTable<AppAreaService> t;
    t.add<>("name", {}, [](ServiceCall& c) -> Reply { return ordered_json(c.app.name()); });
    t.add<>("version", {}, [](ServiceCall& c) -> Reply { return ordered_json(c.app.version()); });
    t.add<>("identifier", {}, [](ServiceCall& c) -> Reply { return ordered_json(c.app.identifier()); });
    t.add<>("framework_version", {}, [](ServiceCall&) -> Reply { return ordered_json(kFrameworkVersion); });
    // Not installed from a package: no bundle type.
    t.add<>("bundle_type", {}, [](ServiceCall&) -> Reply { return ordered_json(nullptr); });
    t.add<std::string>("register_listener", {"event"},
                       [](AppAreaService& s, ServiceCall& c, std::string event) -> Reply {
                         // The lock covers both the count and the insertion, so two concurrent
                         // calls can neither pass the limit together nor receive the same id.
                         std::lock_guard l(s.m_);
                         auto& ls = s.listeners_[c.inv.window][event];
                         // Bounded like every per-page table.
                         const auto mine = std::count_if(ls.begin(), ls.end(), [&](const PageListener& x) {
                           return x.page == c.inv.page;
                         });
                         if (static_cast<std::size_t>(mine) >= 1024) return Err("too many listeners for this event");
                         ls.push_back({s.next_, c.inv.page});
                         // The id stored just above and the id returned are the same, as the
                         // counter moves on only after it is read.
                         return ordered_json(s.next_++);
                       });
    t.add<std::string, std::uint64_t>(
        "remove_listener", {"event", "id"}, [](AppAreaService& s, ServiceCall& c, std::string event, std::uint64_t id) -> Reply {
          std::lock_guard l(s.m_);
          drop_listener(s.listeners_, c.inv, event, id);
          // Null is the answer whether or not a listener was found, so removing twice is harmless
          // to the page.
          return ordered_json(nullptr);
        });
    return t;
  }();
  return t;
}

void AppAreaService::window_closed(CoreApp&, const std::string& label) {
  std::lock_guard l(m_);
  // With the window gone, its listeners go whichever page made them, so no page test is needed
  // here.
  listeners_.erase(label);
}

void AppAreaService::page_gone(CoreApp&, const GonePage& page) {
  std::lock_guard l(m_);
  drop_page_listeners(listeners_, page);
}

// ---- event ----

namespace {

Status valid_event_arg(std::string_view cmd, std::string_view event) {
  if (valid_event_name(event)) return Ok();
  return Err(fmt::format(
      "invalid args `event` for command `{}`: Event name must include only alphanumeric characters, `-`, `/`, "
      "`:` and `_`.",
      cmd));
}

// Shared by `emit` and `emit_to`. An empty label means every target and a filled one a single
// window. The event name is checked before the payload is read, so a call wrong in both reports
// the name.
Reply emit(ServiceCall& c, const std::string& event, const std::string& label) {
  WUX_TRY(valid_event_arg(c.cmd, event));
  WUX_TRY_ASSIGN(auto payload, c.arg<std::optional<json>>("payload"));
  // An event sent without a payload carries a JSON null, so receivers still get a value.
  const json p = payload ? std::move(*payload) : json(nullptr);
  return null_or(label.empty() ? c.app.emit(event, p) : c.app.emit_to(label, event, p));
}

}  // namespace

bool EventAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  return commands().handle(*this, app, command, inv);
}

const ServiceTable<EventAreaService>& EventAreaService::commands() {
  static const ServiceTable<EventAreaService> t = [] {
    ServiceTable<EventAreaService> t;
    // Registers the listener, then tells the hooks waiting for this event. The id goes back to the
    // page, which passes it to `unlisten` later.
    t.add<std::string>("listen", {"event"}, [](EventAreaService& s, ServiceCall& c, std::string event) -> Reply {
      WUX_TRY(valid_event_arg(c.cmd, event));
      std::uint32_t id = 0;
      std::vector<ListenHook> hooks;
      {
        std::lock_guard l(s.m_);
        // A page that listens without end must not grow the process without end.
        std::size_t held = 0;
        // Sums the calling page's listeners over all events of the window, so spreading them over
        // many event names does not get round the limit.
        for (const auto& [name, ls] : s.reg_[c.inv.window])
          held += static_cast<std::size_t>(
              std::count_if(ls.begin(), ls.end(), [&](const PageListener& x) { return x.page == c.inv.page; }));
        if (held >= kMaxListenersPerPage)
          return Err(
              fmt::format("too many event listeners in window {} (at most {})", c.inv.window, kMaxListenersPerPage));
        id = s.next_++;
        s.reg_[c.inv.window][event].push_back({id, c.inv.page});
        // The hooks are copied while the lock is held, since `on_listen` may grow the stored list
        // from another thread while they run.
        if (auto h = s.hooks_.find(event); h != s.hooks_.end()) hooks = h->second;
      }
      // Hooks run after the lock is released, so one that calls back into this service does not
      // wait on a lock its own thread holds. The listener is already registered by then, and a
      // hook added meanwhile waits for the next `listen`.
      for (auto& h : hooks) h(c.app, c.inv.window);
      return ordered_json(id);
    });
    t.add<std::string, std::optional<std::uint64_t>>(
        "unlisten", {"event", "eventId"},
        [](EventAreaService& s, ServiceCall& c, std::string event, std::optional<std::uint64_t> id) -> Reply {
          // Without an id there is nothing to remove; the call still succeeds with null rather
          // than dropping all listeners of the event.
          if (id) {
            std::lock_guard l(s.m_);
            drop_listener(s.reg_, c.inv, event, *id);
          }
          return ordered_json(nullptr);
        });
    t.add<std::string>("emit", {"event"}, [](ServiceCall& c, std::string event) { return emit(c, event, {}); });
    // The target may be a plain label such as "main", an object with a string `label`, or an
    // object whose `kind` is "Any". The label is looked at first, so an object holding both goes
    // to that window alone.
    t.add<json>("emit_to", {"target"}, [](ServiceCall& c, json t) -> Reply {
      std::string label;
      if (t.is_string()) {
        label = t.get<std::string>();
      } else if (t.is_object() && t.contains("label") && t["label"].is_string()) {
        label = t["label"].get<std::string>();
      } else if (!(t.is_object() && t.contains("kind") && t["kind"] == "Any")) {
        return Err(args::invalid_type(c.cmd, "target", "a window label or an event target"));
      }
      WUX_TRY_ASSIGN(auto event, c.arg<std::string>("event"));
      return emit(c, event, label);
    });
    return t;
  }();
  return t;
}

// Counts the listeners of all pages in the window for one event. It searches with `find` because
// the method is const and must not add entries.
std::size_t EventAreaService::listeners(const std::string& window, const std::string& event) const {
  std::lock_guard l(m_);
  auto w = reg_.find(window);
  if (w == reg_.end()) return 0;
  auto e = w->second.find(event);
  return e == w->second.end() ? 0 : e->second.size();
}

// The hook runs on each later `listen` for this event; listeners already registered do not trigger
// it.
void EventAreaService::on_listen(std::string event, ListenHook hook) {
  std::lock_guard l(m_);
  hooks_[std::move(event)].push_back(std::move(hook));
}

void EventAreaService::page_gone(CoreApp&, const GonePage& page) {
  std::lock_guard l(m_);
  drop_page_listeners(reg_, page);
}

void EventAreaService::window_closed(CoreApp&, const std::string& label) {
  std::lock_guard l(m_);
  reg_.erase(label);
}

// ---- path ----

namespace {

// Gives the last component, without `ext` when the name ends in it: "/a/report.txt" with ".txt"
// gives "report". The extension is matched as plain text, so "txt" would leave "report.".
Reply basename(ServiceCall&, std::string path, std::optional<std::string> ext) {
  std::string name = trimmed(path).filename().string();
  if (name.empty() || name == "/" || name == "." || name == "..") return Err("Couldn't get the basename");
  // The name must be longer than the extension: ".txt" with ".txt" stays whole instead of becoming
  // empty.
  if (ext && !ext->empty() && name.size() > ext->size() && name.compare(name.size() - ext->size(), ext->size(), *ext) == 0)
    name.resize(name.size() - ext->size());
  return ordered_json(name);
}

Reply dirname(ServiceCall&, std::string path) {
  const fs::path p = trimmed(path);
  // A bare name such as "a" has no parent and the root is its own, so both are errors. "/a" is
  // fine and gives "/".
  if (!p.has_parent_path() || p == p.root_path()) return Err("Couldn't get the parent directory");
  return ordered_json(p.parent_path().string());
}

// Gives the text after the last dot of the last component: "a.tar.gz" gives "gz".
Reply extname(ServiceCall&, std::string path) {
  const std::string ext = trimmed(path).filename().extension().string();
  // A size below two means no extension or just a dot. "name." fails this way, and so does
  // ".profile", whose leading dot does not start an extension.
  if (ext.size() < 2) return Err("Couldn't get the extension of the file");
  return ordered_json(ext.substr(1));
}

// Serves both `join` and `resolve`, which differ only in starting from nothing or from the working
// directory. An empty list given to `join` comes out as ".".
Reply joined(const std::vector<std::string>& parts, bool from_cwd) {
  fs::path p;
  if (from_cwd) {
    std::error_code ec;
    // The overload with an error code does not throw; on failure it returns an empty path, and the
    // parts are joined from there.
    p = fs::current_path(ec);
  }
  // An absolute part replaces what came before it: "a", "/b", "c" gives "/b/c".
  for (const auto& s : parts) p /= s;
  return ordered_json(normal(p));
}

Reply resolve_directory(ServiceCall& c, json d, std::optional<std::string> sub) {
  const Folders& f = c.app.folders();
  // A value that is not a string is turned into its JSON text, which matches no folder name but
  // shows in the error: 5 gives "unknown path: 5".
  const std::string key = d.is_string() ? d.get<std::string>() : d.dump();
  std::string base;
  if (key == "home") base = f.home;
  else if (key == "appData" || key == "appLocalData") base = f.data;
  else if (key == "appCache") base = f.cache;
  else if (key == "appLog") base = f.log;
  else if (key == "appConfig") base = f.config.empty() ? "" : f.config + "/" + c.app.identifier();
  else if (key == "download") base = f.download;
  else if (key == "config") base = f.config;
  else if (key == "runtime") base = f.runtime;
  else if (key == "temp") base = "/tmp";
  // A folder name that is not known and a known folder the application has no path for end in the
  // same error. For `appConfig` this works because an empty config path is not joined with the
  // identifier above.
  if (base.empty()) return Err(fmt::format("unknown path: {}", key));
  fs::path p(base);
  if (sub && !sub->empty()) p /= *sub;
  return ordered_json(normal(p));
}

const ServiceTable<PathAreaService>& path_commands() {
  static const ServiceTable<PathAreaService> t = [] {
    ServiceTable<PathAreaService> t;
    using Str = std::string;
    using Strs = std::vector<std::string>;
    t.add<Str, std::optional<Str>>("basename", {"path", "ext"}, basename);
    t.add<Str>("dirname", {"path"}, dirname);
    t.add<Str>("extname", {"path"}, extname);
    t.add<Str>("is_absolute", {"path"},
               [](ServiceCall&, Str path) -> Reply { return ordered_json(!path.empty() && path.front() == '/'); });
    t.add<Str>("normalize", {"path"}, [](ServiceCall&, Str path) -> Reply { return ordered_json(normal(path)); });
    t.add<Strs>("join", {"paths"}, [](ServiceCall&, Strs parts) { return joined(parts, false); });
    t.add<Strs>("resolve", {"paths"}, [](ServiceCall&, Strs parts) { return joined(parts, true); });
    t.add<json, std::optional<Str>>("resolve_directory", {"directory", "path"}, resolve_directory);
    return t;
  }();
  return t;
}

}  // namespace

bool PathAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  return path_commands().handle(*this, app, command, inv);
}

// ---- window ----

namespace {

template <class T, class F>
Reply value_of(const Result<T>& r, F to_json) {
  // A failed read returns its error here, so the converter below only ever sees a real value.
  WUX_TRY(r);
  return ordered_json(to_json(*r));
}
const auto same = [](auto v) { return ordered_json(v); };

// Reads the flags once and asks for the opposite of the maximized state found there.
Reply toggle_maximize(const WindowRef& win, bool from_title_bar) {
  WUX_TRY_ASSIGN(auto f, win->flags());
  // The title-bar double click only zooms a window the user may zoom.
  if (from_title_bar) {
    auto zoomable = win->is_maximizable();
    // A title-bar double click on a window that may not zoom, or whose state can't be read, is
    // answered with null: it is a gesture to ignore, not a failed command.
    if (!f.resizable || !zoomable || !*zoomable) return ordered_json(nullptr);
  }
  return null_or(f.maximized ? win->unmaximize() : win->maximize());
}

// Centres the window's inner size on the primary monitor, even if the window now sits on another
// one.
Reply center(CoreApp& app, const WindowRef& win) {
  auto m = app.primary_monitor();
  auto size = win->inner_size();
  // When both the size and the monitor are missing, the size's error is the one reported.
  if (!m || !size) return Err(size ? "no monitor to centre on" : size.error());
  // Sizes are made signed before subtracting, so a window larger than the monitor gets a negative
  // offset instead of a wrapped one. On a monitor at x 1920 and 1920 wide, an 800 wide window goes
  // to 1920 + 560 = 2480, and a 2000 wide one to 1880.
  const PhysicalPosition p{
      m->position.x + (static_cast<std::int32_t>(m->size.width) - static_cast<std::int32_t>(size->width)) / 2,
      m->position.y + (static_cast<std::int32_t>(m->size.height) - static_cast<std::int32_t>(size->height)) / 2};
  return null_or(win->set_position(p));
}

// {value: {type: "Logical" | "Physical", ...}}
std::string unit_of(const json& v) {
  if (!v.is_object()) return {};
  auto t = v.find("type");
  // A missing type counts as logical. A type that is not a string gives an empty unit, which both
  // callers refuse.
  return t == v.end() ? "Logical" : t->is_string() ? t->get<std::string>() : std::string();
}
double scale_of(const WindowRef& win) {
  auto sc = win->scale_factor();
  // `set_size` divides by this value, so a scale that is unreadable, zero, negative or not finite
  // is replaced by 1.
  return sc && std::isfinite(*sc) && *sc > 0 ? *sc : 1.0;
}
double number_at(const json& v, const char* key, double otherwise) {
  return v.is_object() && v.contains(key) && v[key].is_number() ? v[key].get<double>() : otherwise;
}

Reply set_size(ServiceCall& c, const WindowRef& win) {
  WUX_TRY_ASSIGN(const json v, c.arg<json>("value"));
  const std::string kind = unit_of(v);
  const double scale = scale_of(win);
  // A missing or non-numeric side becomes -1, which the one-pixel test below refuses; zero and
  // negative sizes fail there too.
  double wd = number_at(v, "width", -1), ht = number_at(v, "height", -1);
  // In physical pixels, a size fits the 32-bit range the desktop takes and covers at least
  // one pixel on each side: less would leave a window no pixel wide.
  const double f = kind == "Physical" ? 1.0 : scale;
  const auto pw = pixels(wd * f), ph = pixels(ht * f);
  // The comparisons are written negated so that NaN is refused as well. At scale 2 a logical side
  // of 0.5 is one pixel and passes; at scale 1 it is refused.
  if (!(wd * f >= 1) || !(ht * f >= 1) || !pw || !ph || (kind != "Logical" && kind != "Physical"))
    return Err(args::invalid_type(c.cmd, "value", "a logical or physical size"));
  // The window takes logical units, so a physical 800 at scale 2 is passed on as 400. The rounded
  // pixel values served only for the range check.
  if (kind == "Physical") {
    wd /= scale;
    ht /= scale;
  }
  return null_or(win->set_size(LogicalSize{wd, ht}));
}

Reply set_position(ServiceCall& c, const WindowRef& win) {
  WUX_TRY_ASSIGN(const json v, c.arg<json>("value"));
  const std::string kind = unit_of(v);
  const double scale = scale_of(win);
  // Negative positions are valid, as monitors can lie left of or above the origin, so no number
  // can stand for a missing coordinate and its presence is kept apart.
  const bool has = v.is_object() && v.contains("x") && v.contains("y") && v["x"].is_number() && v["y"].is_number();
  const double x = has ? v["x"].get<double>() : 0, y = has ? v["y"].get<double>() : 0;
  const double f = kind == "Physical" ? 1.0 : scale;
  const auto px = pixels(x * f), py = pixels(y * f);
  if (!has || !px || !py || (kind != "Logical" && kind != "Physical"))
    return Err(args::invalid_type(c.cmd, "value", "a logical or physical position"));
  // A physical position goes on as whole pixels, while a logical one keeps its fraction and was
  // converted only to check its range.
  if (kind == "Physical") return null_or(win->set_position(PhysicalPosition{*px, *py}));
  return null_or(win->set_position_logical(LogicalPosition{x, y}));
}

using WindowTable = ServiceTable<WindowAreaService>;
using WindowBody = std::function<Reply(ServiceCall&, const WindowRef&)>;

// A command on the window of its `label` argument, else the caller's; one that `acts`
// reaches only the caller's own.
void on_window(WindowTable& t, std::string_view name, bool acts, WindowBody body) {
  // The window is looked up on every call, so a command on a window closed since then gets an
  // error. The body runs only after the lookup and ownership checks have passed.
  t.add<std::optional<std::string>>(name, {"label"},
                                    [acts, body = std::move(body)](ServiceCall& c, std::optional<std::string> label) -> Reply {
                                      WUX_TRY_ASSIGN(auto win, target_window(c, label, acts));
                                      return body(c, win);
                                    });
}

void window_reads(WindowTable& t) {
  auto read = [&](std::string_view name, WindowBody body) { on_window(t, name, false, std::move(body)); };
  read("is_visible", [](ServiceCall&, const WindowRef& w) { return value_of(w->is_visible(), same); });
  read("is_minimized", [](ServiceCall&, const WindowRef& w) { return value_of(w->is_minimized(), same); });
  read("is_focused", [](ServiceCall&, const WindowRef& w) { return value_of(w->is_focused(), same); });
  read("is_maximizable", [](ServiceCall&, const WindowRef& w) { return value_of(w->is_maximizable(), same); });
  read("scale_factor", [](ServiceCall&, const WindowRef& w) { return value_of(w->scale_factor(), same); });
  read("inner_size", [](ServiceCall&, const WindowRef& w) { return value_of(w->inner_size(), size_json); });
  read("outer_position", [](ServiceCall&, const WindowRef& w) { return value_of(w->outer_position(), position_json); });
  read("title", [](ServiceCall&, const WindowRef& w) { return value_of(w->current_title(), same); });
  read("theme", [](ServiceCall&, const WindowRef& w) { return value_of(w->theme(), same); });
  read("outer_size", [](ServiceCall&, const WindowRef& w) { return value_of(w->outer_size(), size_json); });
  read("inner_position", [](ServiceCall&, const WindowRef& w) { return value_of(w->inner_position(), position_json); });
  read("current_monitor", [](ServiceCall& c, const WindowRef& w) -> Reply {
    // The monitor is chosen by the window's top-left corner. If the position can't be read or the
    // corner lies on no monitor, the answer is null rather than an error.
    auto pos = w->outer_position();
    return optional_monitor(pos ? monitor_at(c.app, pos->x, pos->y) : std::nullopt);
  });
  // Each of these commands differs only in the flag it returns, so one pointer to a member per
  // name replaces a handler of its own.
  static const std::pair<const char*, bool WindowFlags::*> kFlags[] = {
      {"is_maximized", &WindowFlags::maximized},     {"is_always_on_top", &WindowFlags::always_on_top},
      {"is_closable", &WindowFlags::closable},       {"is_decorated", &WindowFlags::decorated},
      {"is_enabled", &WindowFlags::enabled},         {"is_fullscreen", &WindowFlags::fullscreen},
      {"is_minimizable", &WindowFlags::minimizable}, {"is_resizable", &WindowFlags::resizable}};
  for (const auto& [name, member] : kFlags)
    read(name, [m = member](ServiceCall&, const WindowRef& w) {
      return value_of(w->flags(), [m](const WindowFlags& f) { return ordered_json(f.*m); });
    });
}

void window_acts(WindowTable& t) {
  // Commands registered through this helper change a window and are therefore limited to the
  // caller's own; registering one through `read` instead would open it to every page.
  auto act = [&](std::string_view name, WindowBody body) { on_window(t, name, true, std::move(body)); };
  act("show", [](ServiceCall&, const WindowRef& w) { return null_or(w->show()); });
  act("hide", [](ServiceCall&, const WindowRef& w) { return null_or(w->hide()); });
  act("close", [](ServiceCall&, const WindowRef& w) { return null_or(w->close()); });
  act("set_focus", [](ServiceCall&, const WindowRef& w) { return null_or(w->set_focus()); });
  act("minimize", [](ServiceCall&, const WindowRef& w) { return null_or(w->minimize()); });
  act("maximize", [](ServiceCall&, const WindowRef& w) { return null_or(w->maximize()); });
  act("start_dragging", [](ServiceCall&, const WindowRef& w) { return null_or(w->start_dragging()); });
  act("toggle_maximize", [](ServiceCall&, const WindowRef& w) { return toggle_maximize(w, false); });
  act("internal_toggle_maximize", [](ServiceCall&, const WindowRef& w) { return toggle_maximize(w, true); });
  act("center", [](ServiceCall& c, const WindowRef& w) { return center(c.app, w); });
  act("set_focusable", [](ServiceCall& c, const WindowRef& w) -> Reply {
    // The value is read after the window check, so a call with a foreign label is refused for that
    // before a bad value is noticed.
    WUX_TRY_ASSIGN(bool on, c.arg<bool>("value"));
    return null_or(w->set_focusable(on));
  });
  act("set_resizable", [](ServiceCall& c, const WindowRef& w) -> Reply {
    WUX_TRY_ASSIGN(bool on, c.arg<bool>("value"));
    return null_or(w->set_resizable(on));
  });
  act("set_size", set_size);
  act("set_position", set_position);
}

const WindowTable& window_commands() {
  static const WindowTable t = [] {
    WindowTable t;
    t.add<>("get_all_windows", {}, [](ServiceCall& c) -> Reply {
      ordered_json labels = ordered_json::array();
      for (auto& w : c.app.windows()) labels.push_back(w->label());
      return labels;
    });
    t.add<>("primary_monitor", {}, [](ServiceCall& c) -> Reply { return optional_monitor(c.app.primary_monitor()); });
    t.add<>("available_monitors", {}, [](ServiceCall& c) -> Reply {
      ordered_json all = ordered_json::array();
      for (const auto& m : c.app.monitors()) all.push_back(monitor_json(m));
      return all;
    });
    t.add<std::int64_t, std::int64_t>("monitor_from_point", {"x", "y"}, [](ServiceCall& c, std::int64_t x, std::int64_t y) -> Reply {
      return optional_monitor(monitor_at(c.app, x, y));
    });
    t.add<>("cursor_position", {}, [](ServiceCall& c) { return value_of(c.app.cursor_position(), position_json); });
    // All commands have to be added before the lambda returns, as the finished table is const.
    window_reads(t);
    window_acts(t);
    return t;
  }();
  return t;
}

}  // namespace

bool WindowAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  return window_commands().handle(*this, app, command, inv);
}

// ---- webview ----

namespace {

using WebviewTable = ServiceTable<WebviewAreaService>;

// The one webview of a window fills it: addressed by the window's label.
void on_webview(WebviewTable& t, std::string_view name, bool acts, WindowBody body) {
  t.add<std::optional<std::string>>(name, {"label"},
                                    [acts, body = std::move(body)](ServiceCall& c, std::optional<std::string> label) -> Reply {
                                      auto w = target_window(c, label, acts);
                                      // Only the missing-window text is reworded for webviews; the
                                      // refusal to act on a foreign window passes through
                                      // unchanged.
                                      if (!w) return Err(w.error() == "window not found" ? "webview not found" : w.error());
                                      return body(c, *w);
                                    });
}

const WebviewTable& webview_commands() {
  static const WebviewTable t = [] {
    WebviewTable t;
    t.add<>("get_all_webviews", {}, [](ServiceCall& c) -> Reply {
      ordered_json all = ordered_json::array();
      // A window and its single webview share one label, so it fills both fields.
      for (auto& w : c.app.windows()) all.push_back(ordered_json{{"windowLabel", w->label()}, {"label", w->label()}});
      return all;
    });
    on_webview(t, "print", true, [](ServiceCall&, const WindowRef& w) { return null_or(w->print()); });
    on_webview(t, "internal_toggle_devtools", true,
               [](ServiceCall&, const WindowRef& w) { return null_or(w->toggle_devtools()); });
    on_webview(t, "webview_size", false, [](ServiceCall&, const WindowRef& w) { return value_of(w->inner_size(), size_json); });
    // The webview starts at its window's inner corner, so the answer is constant; the window is
    // still looked up, and an unknown label is an error.
    on_webview(t, "webview_position", false,
               [](ServiceCall&, const WindowRef&) -> Reply { return ordered_json{{"x", 0}, {"y", 0}}; });
    return t;
  }();
  return t;
}

// `rid` is a tray id, or the resource id of a tray the page made.
Reply set_tooltip(ServiceCall& c) {
  std::string id;
  if (c.inv.args.is_object() && c.inv.args.contains("rid") && c.inv.args["rid"].is_number()) {
    // A numeric `rid` is looked up among the calling window's resources of kind "tray", where the
    // stored value is the tray's own id. That id then takes the same path as one given as a
    // string.
    if (auto p = resources(c.app).get<std::string>(c.inv.window, json_u64(c.inv.args["rid"]).value_or(0), "tray")) id = *p;
  } else {
    WUX_TRY_ASSIGN(id, c.arg<std::string>("rid"));
  }
  WUX_TRY_ASSIGN(auto text, c.arg<std::optional<std::string>>("tooltip"));
  auto t = c.app.tray_by_id(id);
  if (!t) return Err("tray icon not found");
  // Leaving the tooltip out sets an empty text.
  return null_or(t->set_tooltip(text.value_or("")));
}

const ServiceTable<TrayAreaService>& tray_commands() {
  static const ServiceTable<TrayAreaService> t = [] {
    ServiceTable<TrayAreaService> t;
    t.add<std::string>("get_by_id", {"id"}, [](ServiceCall& c, std::string id) -> Reply {
      // Only tells whether the tray exists: the id comes back if so, null if not.
      return c.app.tray_by_id(id) ? ordered_json(id) : ordered_json(nullptr);
    });
    t.add<>("set_tooltip", {}, set_tooltip);
    add_tray_icon_commands(t);
    return t;
  }();
  return t;
}

}  // namespace

bool WebviewAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  return webview_commands().handle(*this, app, command, inv);
}

bool TrayAreaService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  return tray_commands().handle(*this, app, command, inv);
}

// Makes a new instance of each area and hands ownership of them to the caller.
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
