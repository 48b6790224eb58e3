// The simulated desktop's own verbs: windows, the application, menus and the tray,
// notifications, the opener, monitors, channels, failures and the clock.
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "platform/notify.h"
#include "platform/opener.h"
#include "platform/sim/control_socket.h"

namespace wux::platform::sim {
namespace {

// ---- reading a request ----

Result<std::string> text_arg(const json& r, const char* key) {
  // An empty string passes: only an absent key or a value of another type is an error, so a verb
  // that needs text with something in it has to check that itself.
  auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return Err(fmt::format("`{}` must be a string", key));
  return it->get<std::string>();
}

// A value of the wrong type is treated like an absent one and gives no error. For example
// {"window": 5} read with the fallback "main" names the main window.
std::string text_or(const json& r, const char* key, std::string fallback) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The base of the ranged readers below. An absent key and a value that is not a whole number get
// different messages, so the client can tell a forgotten field from a malformed one.
Result<std::int64_t> int_arg(const json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return Err(fmt::format("`{}` is missing", key));
  auto v = json_i64(*it);
  if (!v) return Err(fmt::format("`{}` must be a whole number", key));
  return *v;
}

// Whole numbers pass too: a `scale` of 2 is read as 2.0. The sign and range are left to the
// caller.
Result<double> number_arg(const json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_number()) return Err(fmt::format("`{}` must be a number", key));
  return it->get<double>();
}

// The fallback covers only an absent key. With a fallback of true, {} gives true, while
// {"focused": null} or {"focused": 1} is still an error. Without a fallback an absent key is an
// error as well.
Result<bool> bool_arg(const json& r, const char* key, std::optional<bool> fallback = std::nullopt) {
  auto it = r.find(key);
  if (it == r.end() && fallback) return *fallback;
  if (it == r.end() || !it->is_boolean()) return Err(fmt::format("`{}` must be true or false", key));
  return it->get<bool>();
}

// Checks the range on the 64-bit value before narrowing it. Without that, 4294967296 would become
// 0 and -1 would become 4294967295, and the verb would act on the wrong id or size.
Result<std::uint32_t> u32_arg(const json& r, const char* key) {
  auto v = int_arg(r, key);
  WUX_TRY(v);
  if (*v < 0 || *v > 0xFFFFFFFFll) return Err(fmt::format("`{}` is out of range", key));
  return static_cast<std::uint32_t>(*v);
}

// Same order as u32_arg, check first and narrow after: 2147483647 passes and 2147483648 is
// refused. Negative values are allowed, since a window or monitor can lie left of or above the
// origin.
Result<std::int32_t> i32_arg(const json& r, const char* key) {
  auto v = int_arg(r, key);
  WUX_TRY(v);
  if (*v < INT32_MIN || *v > INT32_MAX) return Err(fmt::format("`{}` is out of range", key));
  return static_cast<std::int32_t>(*v);
}

// The window a request names ("window", default "main").
Result<std::shared_ptr<SimWindow>> window_arg(SimApp& app, const json& r) {
  // The shared pointer this returns keeps the window object alive for the whole verb, even when
  // the verb closes or destroys that window and still reads its label afterwards.
  const std::string label = text_or(r, "window", "main");
  auto w = app.sim_window(label);
  if (!w) return Err(fmt::format("no window `{}`", label));
  return w;
}

// ---- answers ----

ordered_json window_state(const SimWindow& w) {
  // A query that fails is replaced by a plain value: false, a zero size or position, or a scale of
  // 1.0. A client therefore cannot tell a failed query from a real zero. The size is that of the
  // inner area, the position that of the outer frame, both in physical pixels.
  ordered_json j;
  j["window"] = w.label();
  j["visible"] = w.is_visible().value_or(false);
  j["minimized"] = w.is_minimized().value_or(false);
  j["focused"] = w.is_focused().value_or(false);
  auto size = w.inner_size().value_or(PhysicalSize{});
  auto pos = w.outer_position().value_or(PhysicalPosition{});
  j["width"] = size.width;
  j["height"] = size.height;
  j["x"] = pos.x;
  j["y"] = pos.y;
  j["scale"] = w.scale_factor().value_or(1.0);
  j["title"] = w.title();
  j["page"] = w.page_stopped() ? "stopped" : "running";
  j["page_answers"] = w.page_answers();
  j["page_runs"] = w.page_runs();
  return j;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a kind is added. The return after it is reached only for a value outside those listed.
const char* kind_name(MenuItem::Kind k) {
  switch (k) {
    case MenuItem::Kind::Text: return "text";
    case MenuItem::Kind::Check: return "check";
    case MenuItem::Kind::Icon: return "icon";
    case MenuItem::Kind::Predefined: return "predefined";
    case MenuItem::Kind::Separator: return "separator";
    case MenuItem::Kind::Submenu: return "submenu";
  }
  return "text";
}

// Calls itself for each submenu, counting depth from 0 at the top list. A submenu found in a list
// at depth kMaxDepth is still listed, but with empty `items`, which bounds the recursion however
// deep the menus nest. A submenu item whose menu is null gets the same empty array, so `items` is
// present for every submenu.
ordered_json menu_items(const Menu& m, int depth = 0) {
  ordered_json items = ordered_json::array();
  for (const auto& it : m.items) {
    ordered_json j;
    j["kind"] = kind_name(it.kind);
    j["id"] = it.id;
    j["text"] = it.text;
    j["enabled"] = it.enabled;
    if (it.kind == MenuItem::Kind::Check) j["checked"] = it.checked;
    if (it.kind == MenuItem::Kind::Predefined) j["predefined"] = it.predefined;
    if (!it.accelerator.empty()) j["accelerator"] = it.accelerator;
    if (it.kind == MenuItem::Kind::Submenu)
      j["items"] = it.submenu && depth < Menu::kMaxDepth ? menu_items(*it.submenu, depth + 1) : ordered_json::array();
    items.push_back(std::move(j));
  }
  return items;
}

// A click on a menu item the user can reach: present, enabled, not a separator or submenu.
Status clickable(const std::shared_ptr<Menu>& menu, const std::string& id) {
  // A null menu and an unknown id end in the same error, so callers can pass app_menu() or a
  // tray's menu() without testing it first.
  const MenuItem* it = menu ? menu->find(id) : nullptr;
  if (!it) return Err(fmt::format("no menu item `{}`", id));
  if (it->kind == MenuItem::Kind::Separator || it->kind == MenuItem::Kind::Submenu)
    return Err(fmt::format("menu item `{}` cannot be clicked", id));
  if (!it->enabled) return Err(fmt::format("menu item `{}` is disabled", id));
  return Ok();
}

// Position and size are passed on as the monitor holds them, and the work area is always written
// out, even when it equals the whole monitor.
ordered_json monitor_json(const Monitor& m, bool primary) {
  return {{"name", m.name},
          {"x", m.position.x},
          {"y", m.position.y},
          {"width", m.size.width},
          {"height", m.size.height},
          {"scale", m.scale_factor},
          {"work_area",
           {{"x", m.work_area_position.x},
            {"y", m.work_area_position.y},
            {"width", m.work_area_size.width},
            {"height", m.work_area_size.height}}},
          {"primary", primary}};
}

// Every monitor, the primary (listed first) marked.
ordered_json monitors_json(SimApp& app) {
  // Being primary is not stored in a monitor; it follows from being first in app.monitors(). That
  // is why monitors.set has to reorder its list before handing it over.
  ordered_json out = ordered_json::array();
  bool first = true;
  for (auto& m : app.monitors()) {
    out.push_back(monitor_json(m, first));
    first = false;
  }
  return out;
}

// Builds one monitor from its JSON. Position and size are required, the rest has defaults. For
// example {"x": 0, "y": 0, "width": 1920, "height": 1080} at index 1 becomes "sim-1" with scale
// 1.0 and a work area of the full 1920 by 1080 at 0,0.
Result<Monitor> monitor_arg(const json& j, std::size_t index) {
  if (!j.is_object()) return Err("each monitor must be an object");
  Monitor m;
  m.name = text_or(j, "name", fmt::format("sim-{}", index));
  WUX_TRY_ASSIGN(auto x, i32_arg(j, "x"));
  WUX_TRY_ASSIGN(auto y, i32_arg(j, "y"));
  WUX_TRY_ASSIGN(auto w, u32_arg(j, "width"));
  WUX_TRY_ASSIGN(auto h, u32_arg(j, "height"));
  m.position = {x, y};
  m.size = {w, h};
  m.scale_factor = 1.0;
  if (j.contains("scale")) {
    WUX_TRY_ASSIGN(auto s, number_arg(j, "scale"));
    // Written as a negated comparison so that NaN, which fails every comparison, is refused
    // together with zero and negative values; isfinite then refuses infinity.
    if (!(s > 0) || !std::isfinite(s)) return Err("`scale` must be above 0");
    m.scale_factor = s;
  }
  // The work area starts as the whole monitor and is replaced only when the request has one. Once
  // `work_area` is present, all four of its fields are required; a null or other non-object there
  // fails because `x` is not found. It is not compared with the monitor's own bounds.
  m.work_area_position = m.position;
  m.work_area_size = m.size;
  if (auto wa = j.find("work_area"); wa != j.end()) {
    WUX_TRY_ASSIGN(auto wx, i32_arg(*wa, "x"));
    WUX_TRY_ASSIGN(auto wy, i32_arg(*wa, "y"));
    WUX_TRY_ASSIGN(auto ww, u32_arg(*wa, "width"));
    WUX_TRY_ASSIGN(auto wh, u32_arg(*wa, "height"));
    m.work_area_position = {wx, wy};
    m.work_area_size = {ww, wh};
  }
  return m;
}

// Null when the application's notifier is of another type. The verbs that list, answer or fail
// notifications test for that and report it.
std::shared_ptr<notify::MemoryNotifier> memory_notifier(SimApp& app) {
  return std::dynamic_pointer_cast<notify::MemoryNotifier>(notify::notifier(app));
}

// Clicked, Action and Replied return from the switch; Closed leaves it, and only then does the
// reason count. Every reason other than Expired is reported as "dismissed".
ordered_json answer_json(const notify::Response& r) {
  switch (r.outcome) {
    case notify::Outcome::Clicked: return {{"kind", "click"}};
    case notify::Outcome::Action: return {{"kind", "action"}, {"action", r.action_id}};
    case notify::Outcome::Replied: return {{"kind", "reply"}, {"text", r.reply}};
    case notify::Outcome::Closed: break;
  }
  const char* why = r.reason == notify::CloseReason::Expired ? "expired" : "dismissed";
  return {{"kind", "close"}, {"reason", why}};
}

// Null when the runtime's clock is not a virtual one, so it serves both as the test for the
// `virtual` field and as the access to the methods that move time.
VirtualClock* virtual_clock(SimApp& app) { return dynamic_cast<VirtualClock*>(&app.runtime().clock()); }

ordered_json clock_json(SimApp& app) {
  auto& c = app.runtime().clock();
  return {{"mono_ms", c.mono_ms()}, {"unix_ms", c.unix_ms()}, {"virtual", virtual_clock(app) != nullptr}};
}

// Fills the registry that run_control_request searches. The handlers follow one pattern: read the
// arguments, return an error text if one is bad, act on the application, then answer a value. An
// exception thrown by a handler, such as one from a JSON conversion, is turned into a "bad
// request" answer by run_control_request.
void register_all() {
  // ---- windows ----
  register_control_verb("window.list", [](SimApp& app, const json&) -> Result<ordered_json> {
    ordered_json out = ordered_json::array();
    // The cast is not checked at run time: it relies on every window of a SimApp being a
    // SimWindow.
    for (auto& w : app.windows()) out.push_back(window_state(*static_cast<SimWindow*>(w.get())));
    return out;
  });
  register_control_verb("window.state", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto w, window_arg(app, r));
    return window_state(*w);
  });
  register_control_verb("window.close_request", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto w, window_arg(app, r));
    // The close goes through the application's own handling, unlike window.destroy. The answer is
    // found by looking the label up again, because holding `w` keeps the object but says nothing
    // about whether the application still has the window.
    app.inject_close_request(w->label());
    // Whether the window is still there: the handler may have kept it open.
    return ordered_json{{"closed", app.sim_window(w->label()) == nullptr}};
  });
  register_control_verb("window.focus", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto w, window_arg(app, r));
    WUX_TRY_ASSIGN(auto focused, bool_arg(r, "focused", true));
    // The window's state changes before the event is injected, so a handler that asks the window
    // during the event already sees the new focus. window.move and window.resize keep the same
    // order.
    w->set_focused(focused);
    app.inject_focus(w->label(), focused);
    return window_state(*w);
  });
  register_control_verb("window.move", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto w, window_arg(app, r));
    WUX_TRY_ASSIGN(auto x, i32_arg(r, "x"));
    WUX_TRY_ASSIGN(auto y, i32_arg(r, "y"));
    (void)w->set_position({x, y});
    app.inject_move(w->label(), x, y);
    return window_state(*w);
  });
  register_control_verb("window.resize", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto w, window_arg(app, r));
    WUX_TRY_ASSIGN(auto width, u32_arg(r, "width"));
    WUX_TRY_ASSIGN(auto height, u32_arg(r, "height"));
    // The request is in physical pixels, while set_size gets them divided by the scale: a width of
    // 1600 at scale 2 is set as 800. The injected event carries the undivided 1600.
    const double s = w->scale_factor().value_or(1.0);
    (void)w->set_size({width / s, height / s});
    app.inject_resize(w->label(), width, height);
    return window_state(*w);
  });
  register_control_verb("window.minimize", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto w, window_arg(app, r));
    WUX_TRY_ASSIGN(auto minimized, bool_arg(r, "minimized", true));
    w->set_minimized(minimized);
    // Minimizing takes the focus away, but restoring does not give it back; a client that wants it
    // must send window.focus. No focus event is injected here.
    if (minimized) w->set_focused(false);
    return window_state(*w);
  });
  register_control_verb("window.scale", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto w, window_arg(app, r));
    WUX_TRY_ASSIGN(auto scale, number_arg(r, "scale"));
    if (!(scale > 0) || !std::isfinite(scale)) return Err("`scale` must be above 0");
    // The scale is set before inner_size is read, so the event carries the size as the window
    // reports it under the new scale.
    w->set_scale(scale);
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::ScaleFactorChanged;
    ev.size = w->inner_size().value_or(PhysicalSize{});
    app.window_event(w, ev);
    return window_state(*w);
  });
  // The page's web process ends as the engine would report it: what the page made goes, and
  // the page comes back at once unless it ended too often.
  register_control_verb("window.page_end", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto w, window_arg(app, r));
    PageEnd why = PageEnd::Crashed;
    // An absent or null reason means a crash. A reason that is not a string becomes an empty one,
    // which matches no name and so ends in the error below.
    if (auto it = r.find("reason"); it != r.end() && !it->is_null()) {
      const std::string reason = it->is_string() ? it->get<std::string>() : std::string();
      if (reason == "memory")
        why = PageEnd::OverMemory;
      else if (reason == "ended")
        why = PageEnd::Ended;
      else if (reason != "crashed")
        return Err("`reason` must be \"crashed\", \"memory\" or \"ended\"");
    }
    if (w->page_stopped()) return Err(fmt::format("the page of window {} has stopped: it has no process to end", w->label()));
    // What waited in the ended process goes with it.
    w->page_died();
    // page_ended tells whether the page comes back. When it answers false the window is marked
    // stopped: from then on this verb is refused and window.page_load is the one that applies.
    w->set_page_stopped(!app.page_ended(w->label(), why));
    return window_state(*w);
  });
  register_control_verb("window.page_answers", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto w, window_arg(app, r));
    // Without `answers` the page is set to run again, so a bare request undoes an earlier one that
    // sent false.
    WUX_TRY_ASSIGN(auto answers, bool_arg(r, "answers", true));
    app.set_page_runs(w->label(), answers);
    return window_state(*w);
  });
  // The stopped window's own button: the user asks for its page again.
  register_control_verb("window.page_load", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto w, window_arg(app, r));
    // The counterpart of the test in window.page_end: only a stopped page can be asked for again,
    // so a second window.page_load in a row is an error.
    if (!w->page_stopped()) return Err(fmt::format("the page of window {} has not stopped", w->label()));
    app.page_load_asked(w->label());
    w->set_page_stopped(false);
    // A new page: what the stopped one was sent is not its.
    app.page_gone({.window = w->label()});
    return window_state(*w);
  });
  register_control_verb("window.destroy", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto w, window_arg(app, r));
    // Goes straight to destroying the window, without the close request that would let a handler
    // keep it open.
    app.destroy_window(w->label());
    return ordered_json(nullptr);
  });

  // ---- the application ----
  register_control_verb("app.exit", [](SimApp& app, const json& r) -> Result<ordered_json> {
    // No code and code 0 are different requests: an absent or null `code` reaches request_exit as
    // an empty optional, while {"code": 0} arrives as 0.
    std::optional<int> code;
    if (r.contains("code") && !r["code"].is_null()) {
      WUX_TRY_ASSIGN(auto c, i32_arg(r, "code"));
      code = c;
    }
    app.request_exit(code);
    return ordered_json(nullptr);
  });
  register_control_verb("app.reopen", [](SimApp& app, const json&) -> Result<ordered_json> {
    bool visible = false;
    // One visible window is enough. A window whose visibility cannot be read counts as hidden, and
    // with no windows at all the result is false.
    for (auto& w : app.windows()) visible = visible || w->is_visible().value_or(false);
    app.reopen(visible);
    return ordered_json{{"has_visible_windows", visible}};
  });

  // ---- menus and the tray ----
  register_control_verb("menu.tree", [](SimApp& app, const json&) -> Result<ordered_json> {
    auto m = app.app_menu();
    // Null means the application has no menu; a menu without items answers an empty array instead.
    // tray.list does not make this distinction and gives an empty array for both.
    if (!m) return ordered_json(nullptr);
    return menu_items(*m);
  });
  register_control_verb("menu.click", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto id, text_arg(r, "item"));
    // The event carries only the id, so whether the item exists and is enabled has to be settled
    // here, before it is sent.
    WUX_TRY(clickable(app.app_menu(), id));
    app.menu_event(id);
    return ordered_json(nullptr);
  });
  register_control_verb("tray.list", [](SimApp& app, const json&) -> Result<ordered_json> {
    ordered_json out = ordered_json::array();
    for (auto& t : app.sim_trays()) {
      ordered_json j;
      j["id"] = t->id();
      j["tooltip"] = t->tooltip();
      j["title"] = t->title() ? ordered_json(*t->title()) : ordered_json(nullptr);
      j["icon"] = t->has_icon();
      auto m = t->menu();
      j["items"] = m ? menu_items(*m) : ordered_json::array();
      out.push_back(std::move(j));
    }
    return out;
  });
  register_control_verb("tray.click", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto tray, text_arg(r, "tray"));
    WUX_TRY_ASSIGN(auto id, text_arg(r, "item"));
    // Held as a shared pointer, so the tray object outlives the click even if the handler removes
    // that tray.
    std::shared_ptr<SimTray> t;
    for (auto& x : app.sim_trays())
      if (x->id() == tray) t = x;
    if (!t) return Err(fmt::format("no tray `{}`", tray));
    WUX_TRY(clickable(t->menu(), id));
    t->click(id);
    return ordered_json(nullptr);
  });

  // ---- notifications ----
  register_control_verb("notify.list", [](SimApp& app, const json&) -> Result<ordered_json> {
    auto n = memory_notifier(app);
    if (!n) return Err("the notifier is not the simulated one");
    ordered_json out = ordered_json::array();
    for (auto& s : n->shown()) {
      ordered_json actions = ordered_json::array();
      // A notification carries at most one action, and an empty label means it has none. The array
      // therefore holds zero or one entry.
      if (!s.n.action_label.empty()) actions.push_back({{"id", s.n.action_id}, {"label", s.n.action_label}});
      out.push_back({{"id", s.id},
                     {"title", s.n.title},
                     {"body", s.n.body},
                     {"actions", std::move(actions)},
                     {"click_label", s.n.click_label},
                     {"persistent", s.n.persistent},
                     {"open", s.open},
                     {"answer", s.answer ? answer_json(*s.answer) : ordered_json(nullptr)}});
    }
    return out;
  });
  // Makes the handler for one kind of answer; the four registrations below share it. `kind` is
  // captured by value because the handlers stay in the registry long after this function has
  // returned. Each kind reads only its own field: `action`, `text` or `reason`, and a click needs
  // none.
  auto answer = [](notify::Outcome kind) {
    return [kind](SimApp& app, const json& r) -> Result<ordered_json> {
      auto n = memory_notifier(app);
      if (!n) return Err("the notifier is not the simulated one");
      WUX_TRY_ASSIGN(auto id, u32_arg(r, "notification"));
      notify::Response resp;
      resp.outcome = kind;
      if (kind == notify::Outcome::Action) {
        WUX_TRY_ASSIGN(auto action, text_arg(r, "action"));
        resp.action_id = action;
      } else if (kind == notify::Outcome::Replied) {
        WUX_TRY_ASSIGN(auto text, text_arg(r, "text"));
        resp.reply = text;
      } else if (kind == notify::Outcome::Closed) {
        const std::string reason = text_or(r, "reason", "dismissed");
        if (reason == "dismissed")
          resp.reason = notify::CloseReason::Dismissed;
        else if (reason == "expired")
          resp.reason = notify::CloseReason::Expired;
        else
          return Err("`reason` must be \"dismissed\" or \"expired\"");
      }
      // The report runs on the notifier's thread and may wait for this (main) thread.
      if (!n->respond(id, resp, false)) return Err(fmt::format("notification {} cannot take that answer", id));
      return ordered_json(nullptr);
    };
  };
  // Shows a notification as the application would, for tests of the desktop's side.
  // The identity the application gave the notifier (null while it has given none).
  register_control_verb("notify.application", [](SimApp& app, const json&) -> Result<ordered_json> {
    auto n = memory_notifier(app);
    if (!n) return Err("the notifier is not the simulated one");
    const std::string id = n->application();
    return id.empty() ? ordered_json(nullptr) : ordered_json(id);
  });
  register_control_verb("notify.show", [](SimApp& app, const json& r) -> Result<ordered_json> {
    notify::Notification n;
    WUX_TRY_ASSIGN(auto title, text_arg(r, "title"));
    n.title = title;
    n.body = text_or(r, "body", "");
    // An action, once present, needs both `id` and `label`; a null or other non-object fails at
    // the first of them.
    if (auto a = r.find("action"); a != r.end()) {
      WUX_TRY_ASSIGN(auto aid, text_arg(*a, "id"));
      WUX_TRY_ASSIGN(auto label, text_arg(*a, "label"));
      n.action_id = aid;
      n.action_label = label;
    }
    // An absent `persistent` is false; a value that is not a boolean makes value() throw, which
    // the client sees as a "bad request" error.
    n.persistent = r.value("persistent", false);
    // Uses the notifier through its general interface, so unlike the other notification verbs this
    // one does not require the simulated notifier. The response callback does nothing: nobody in
    // the application waits for the answer to this notification.
    WUX_TRY_ASSIGN(auto id, notify::notifier(app)->show(n, [](const notify::Response&) {}));
    return ordered_json(id);
  });
  register_control_verb("notify.click", answer(notify::Outcome::Clicked));
  register_control_verb("notify.action", answer(notify::Outcome::Action));
  register_control_verb("notify.reply", answer(notify::Outcome::Replied));
  register_control_verb("notify.close", answer(notify::Outcome::Closed));

  // ---- the opener ----
  register_control_verb("opener.calls", [](SimApp&, const json&) -> Result<ordered_json> {
    ordered_json out = ordered_json::array();
    for (auto& c : opener::recorded()) out.push_back({{"program", c.program}, {"args", c.args}});
    return out;
  });
  // The status the opener's programs end with from now on: a browser that will not start.
  register_control_verb("opener.exit", [](SimApp&, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto code, int_arg(r, "code"));
    // The range of a Unix exit status. It is checked on the 64-bit value, so the cast to int below
    // cannot lose anything.
    if (code < 0 || code > 255) return Err("`code` must be from 0 to 255");
    opener::set_recorded_exit(static_cast<int>(code));
    return ordered_json(nullptr);
  });

  // ---- monitors ----
  register_control_verb("monitors.get", [](SimApp& app, const json&) -> Result<ordered_json> {
    return monitors_json(app);
  });
  register_control_verb("monitors.set", [](SimApp& app, const json& r) -> Result<ordered_json> {
    auto it = r.find("monitors");
    if (it == r.end() || !it->is_array()) return Err("`monitors` must be an array");
    // The whole list is built before set_monitors is called, so an error in any entry leaves the
    // current monitors as they were.
    std::vector<Monitor> ms;
    std::optional<std::size_t> primary;
    for (std::size_t i = 0; i < it->size(); ++i) {
      WUX_TRY_ASSIGN(auto m, monitor_arg((*it)[i], i));
      // Safe to ask for a field here because monitor_arg has already refused anything that is not
      // an object. At this point ms.size() equals `i`, the place this monitor is about to take.
      if ((*it)[i].value("primary", false)) {
        if (primary) return Err("only one monitor can be the primary one");
        primary = ms.size();
      }
      ms.push_back(std::move(m));
    }
    // The primary monitor comes first, as the backends list them.
    if (primary && *primary != 0) std::rotate(ms.begin(), ms.begin() + static_cast<long>(*primary),
                                              ms.begin() + static_cast<long>(*primary) + 1);
    app.set_monitors(std::move(ms));
    return monitors_json(app);
  });

  // ---- channels ----
  register_control_verb("channel.list", [](SimApp& app, const json&) -> Result<ordered_json> {
    return ordered_json(app.open_channels());
  });
  register_control_verb("channel.close", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto id, u32_arg(r, "channel"));
    // Closing a channel that is not open is an error, so the client learns that its request had no
    // effect.
    if (!app.close_channel(id)) return Err(fmt::format("no open channel {}", id));
    return ordered_json(nullptr);
  });

  // ---- failures ----
  register_control_verb("fail.next", [](SimApp& app, const json& r) -> Result<ordered_json> {
    WUX_TRY_ASSIGN(auto what, text_arg(r, "what"));
    WUX_TRY_ASSIGN(auto text, text_arg(r, "text"));
    static const std::pair<const char*, FailPoint> kPoints[] = {
        {"emit", FailPoint::Emit},       {"show", FailPoint::Show}, {"hide", FailPoint::Hide},
        {"create_window", FailPoint::CreateWindow}, {"tray", FailPoint::Tray}, {"menu", FailPoint::Menu},
    };
    // These failures are armed in the application; "notification" is not in the table because the
    // notifier keeps its own, armed below. `text` goes along in both cases.
    for (auto& [name, point] : kPoints)
      if (what == name) {
        app.fail_next(point, text);
        return ordered_json(nullptr);
      }
    if (what == "notification") {
      auto n = memory_notifier(app);
      if (!n) return Err("the notifier is not the simulated one");
      n->fail_next(text);
      return ordered_json(nullptr);
    }
    return Err(fmt::format("unknown failure `{}`", what));
  });

  // ---- the clock ----
  register_control_verb("clock.get", [](SimApp& app, const json&) -> Result<ordered_json> { return clock_json(app); });
  register_control_verb("clock.advance", [](SimApp& app, const json& r) -> Result<ordered_json> {
    auto* c = virtual_clock(app);
    if (!c) return Err("the clock is not virtual (start with --virtual-clock)");
    WUX_TRY_ASSIGN(auto ms, int_arg(r, "ms"));
    if (ms < 0) return Err("`ms` must not be negative");
    // Time moves first and the application is pumped after, so work that has become due can run
    // before the answer is made. The clock is read last, for the values after both steps.
    c->advance(Millis(ms));
    app.pump();
    return clock_json(app);
  });
  register_control_verb("clock.set_wall", [](SimApp& app, const json& r) -> Result<ordered_json> {
    auto* c = virtual_clock(app);
    if (!c) return Err("the clock is not virtual (start with --virtual-clock)");
    WUX_TRY_ASSIGN(auto ms, int_arg(r, "unix_ms"));
    // Sets only the wall clock, and any whole number is taken, including negative ones for times
    // before 1970. Unlike clock.advance, it does not pump the application.
    c->set_unix_ms(ms);
    return clock_json(app);
  });
}

#undef TRY

}  // namespace

// ControlSocket::start calls this before it listens, so the verbs exist when the first request
// arrives. Running the registration only once also matters because find_control_verb hands out
// pointers into the registry: a second run would assign over handlers that may be in use, and
// would undo a later replacement of one of these verbs.
void register_desktop_verbs() {
  static std::once_flag once;
  std::call_once(once, register_all);
}

}  // namespace wux::platform::sim
