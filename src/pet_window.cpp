/*
 * Drives the companion window with two shared flags, one for a requested show and one for a page
 * that has reported ready; the window is created hidden and shown only when both hold.
 * open_if_enabled and detach request the show, pet_prepare merely gets the window built, and
 * window_ready completes the handshake from the page's side. Moves are kept as a pending position
 * and written to the device store at intervals, on close and on destruction. Link changes reach
 * the main page as numbered snapshots.
 */
#include "src/pet_window.h"

#include <cmath>

#include "base/log.h"
#include "platform/app.h"
#include "src/data_store.h"

namespace wux::pet_window {
namespace {

constexpr double kInset = 24;

// Only a stored "0" disables the companion; a failed read or a missing value counts as enabled.
bool companion_disabled(platform::App& app) {
  auto v = data_store::device_get_result(app, "desktop_pet_enabled");
  return v && *v && **v == "0";
}

// A clock before the epoch gives 0, since casting a negative time to unsigned would yield a huge
// one.
std::uint64_t now_ms(platform::App& app) {
  const std::int64_t t = app.runtime().clock().unix_ms();
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

// Guards the divisions below: a zero, negative or non-finite scale is replaced by 1.
double usable_scale(double s) { return std::isfinite(s) && s > 0 ? s : 1.0; }

struct Area {
  double left, top, right, bottom;
};

// At scale 2, a work area at (0, 50) sized 2880 by 1750 becomes left 0, top 25, right 1440, bottom
// 875.
Area logical_work_area(const platform::Monitor& m) {
  const double s = usable_scale(m.scale_factor);
  Area a;
  a.left = m.work_area_position.x / s;
  a.top = m.work_area_position.y / s;
  a.right = a.left + m.work_area_size.width / s;
  a.bottom = a.top + m.work_area_size.height / s;
  return a;
}

void emit_visibility_shown(platform::App& app) {
  if (auto st = app.emit("pet:visibility", true); !st)
    log::warn(kTarget, "[pet] failed to notify companion of visibility: {}", st.error());
}

}  // namespace

ordered_json link_json(const PetLink& link) {
  ordered_json o = ordered_json::object();
  o["seq"] = link.seq;
  o["ready"] = link.ready;
  o["visible"] = link.visible;
  o["generation"] = link.generation;
  return o;
}

std::optional<PetPosition> parse_position(std::string_view text) {
  // Repeated keys make the record invalid.
  auto j = parse_json_strict(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto x = j->find("x"), y = j->find("y");
  if (x == j->end() || y == j->end() || !x->is_number() || !y->is_number()) return std::nullopt;
  return PetPosition{x->get<double>(), y->get<double>()};
}

std::string position_json(const PetPosition& p) {
  ordered_json o = ordered_json::object();
  o["x"] = p.x;
  o["y"] = p.y;
  return dump_compact(o);
}

PetPosition placement(platform::App& app) {
  if (auto v = data_store::device_get_result(app, "pet_position"); v && *v) {
    if (auto saved = parse_position(**v)) {
      // The saved place counts when the window's centre lies on some display, edges included.
      const double cx = saved->x + kWidth / 2, cy = saved->y + kHeight / 2;
      for (const auto& m : app.monitors()) {
        const Area a = logical_work_area(m);
        // A window saved at x = -100 has its centre at 60, so a display starting at 0 still
        // accepts it although part of it lies outside.
        if (a.left <= cx && cx <= a.right && a.top <= cy && cy <= a.bottom) return *saved;
      }
    }
  }
  if (auto m = app.primary_monitor()) {
    const Area a = logical_work_area(*m);
    // With right 1440 and bottom 875 this gives (1096, 611).
    return PetPosition{a.right - kWidth - kInset, a.bottom - kHeight - kInset};
  }
  return PetPosition{kInset, kInset};
}

Status build_window(platform::App& app) {
  const PetPosition at = placement(app);
  platform::WindowConfig cfg;
  cfg.label = std::string(kLabel);
  cfg.url = "index.html";
  cfg.title = "Wux";
  cfg.width = kWidth;
  cfg.height = kHeight;
  cfg.x = at.x;
  cfg.y = at.y;
  cfg.visible = false;
  cfg.decorations = false;
  cfg.transparent = true;
  cfg.resizable = cfg.minimizable = cfg.maximizable = false;
  cfg.always_on_top = true;
  cfg.visible_on_all_workspaces = true;
  cfg.focus = false;  // not focused when it appears; it stays focusable
  cfg.shadow = false;
  cfg.accept_first_mouse = true;
  // The backend gives a transparent window a clear, shadowless background itself, so
  // nothing is left to adjust after creation.
  WUX_TRY(app.create_window(cfg));
  log::info(kTarget, "[pet] desktop companion window created hidden at ({:.0f}, {:.0f})", at.x, at.y);
  return Ok();
}

// Ok for a missing window means only that its creation was queued; a failure in that task is just
// logged. An existing window that lacks either flag is left as it is, for window_ready to show
// later.
Status open(platform::App& app) {
  auto& st = desktop_state(app);
  if (auto w = app.window(kLabel)) {
    if (st.pet_ready.load() && st.pet_show_requested.load()) {
      if (auto s = w->show(); !s) return s;
      emit_visibility_shown(app);
      // The generation stays, because the page is the same one that already reported ready.
      publish_link_inner(app, true, true, false);
    }
    return Ok();
  }
  // A new window's page has yet to report, and a leftover true would let a second open show it too
  // early.
  st.pet_ready.exchange(false);
  platform::App* a = &app;
  app.runtime().spawn_blocking([a] {
    // Another creation may have won meanwhile; the framework refuses a second `pet`.
    if (a->window(kLabel)) return;
    if (auto s = build_window(*a); !s) log::warn(kTarget, "[pet] failed to create desktop companion window: {}", s.error());
  });
  return Ok();
}

void open_if_enabled(platform::App& app) {
  if (companion_disabled(app)) {
    log::info(kTarget, "[pet] desktop companion disabled, not opening");
    return;
  }
  // Set before open, which reads the flag to decide whether an existing window is shown now.
  desktop_state(app).pet_show_requested.exchange(true);
  if (auto s = open(app); !s) log::warn(kTarget, "[pet] failed to open desktop companion window: {}", s.error());
}

// Leaves the show flag untouched, so a new window stays hidden unless a show was already
// requested.
Status pet_prepare(platform::App& app) {
  if (companion_disabled(app)) return Ok();
  return open(app);
}

void close(platform::App& app) {
  auto& st = desktop_state(app);
  // Both flags are cleared even when there is no window yet: if a queued creation finishes after
  // this, window_ready finds no request and leaves the window hidden.
  st.pet_show_requested.exchange(false);
  st.pet_ready.exchange(false);
  auto w = app.window(kLabel);
  if (!w) return;
  flush_position(app);
  if (auto s = w->close(); !s)
    log::warn(kTarget, "[pet] failed to close desktop companion window: {}", s.error());
  else
    log::info(kTarget, "[pet] desktop companion window closed");
}

void publish_link_inner(platform::App& app, bool ready, bool visible, bool advance_generation) {
  auto& st = desktop_state(app);
  PetLink copy;
  {
    // The snapshot is taken under the lock and sent after its release, so the emit never runs with
    // link_m held.
    std::lock_guard lock(st.link_m);
    st.link.seq += 1;
    if (advance_generation) st.link.generation += 1;
    st.link.ready = ready;
    st.link.visible = visible;
    copy = st.link;
  }
  if (auto s = app.emit_to_ordered("main", "pet:link", link_json(copy)); !s)
    log::warn(kTarget, "[pet] failed to publish link state: {}", s.error());
}

void flush_position(platform::App& app) {
  auto& st = desktop_state(app);
  std::optional<PetPosition> pos;
  {
    std::lock_guard lock(st.position_m);
    // Taking the pending position out means a second flush, such as the one in on_destroyed after
    // close, writes nothing unless the window moved in between.
    pos.swap(st.last_position);
  }
  if (!pos) return;
  if (auto s = data_store::device_set(app, "pet_position", position_json(*pos)); !s) {
    log::warn(kTarget, "[pet] failed to save position: {}", s.error());
    return;
  }
  // Reached only after a successful write, so a failure does not put off the next save by another
  // interval.
  st.last_saved_at.store(now_ms(app), std::memory_order_relaxed);
}

void on_moved(platform::App& app, double scale, std::int32_t x, std::int32_t y) {
  auto& st = desktop_state(app);
  {
    std::lock_guard lock(st.position_m);
    st.last_position = PetPosition{x / scale, y / scale};
  }
  const std::uint64_t now = now_ms(app), last = st.last_saved_at.load(std::memory_order_relaxed);
  // A clock that went back counts as no time passed.
  const std::uint64_t since = now > last ? now - last : 0;
  // With the last save at 1000, a move at 1499 stays pending and one at 1500 is written. No timer
  // runs here, so the last move of a drag may wait for close or on_destroyed.
  if (since < kFlushIntervalMs) return;
  flush_position(app);
}

void on_destroyed(platform::App& app) {
  desktop_state(app).pet_ready.exchange(false);
  flush_position(app);
  publish_link_inner(app, false, false, false);
  if (auto s = app.emit_to("main", "pet:closed", nullptr); !s)
    log::warn(kTarget, "[pet] failed to emit pet closed event: {}", s.error());
}

Result<bool> window_ready(platform::App& app) {
  auto& st = desktop_state(app);
  // Ready is set before the request is read, while detach sets the request before open reads
  // ready; when the two overlap on an existing window, at least one side sees both flags.
  st.pet_ready.exchange(true);
  const bool requested = st.pet_show_requested.load();
  auto w = app.window(kLabel);
  if (requested && w) {
    if (auto s = w->show(); !s) {
      log::warn(kTarget, "[pet] failed to show desktop companion window: {}", s.error());
      return Err(s.error());
    }
    emit_visibility_shown(app);
    log::info(kTarget, "[pet] desktop companion window ready");
  }
  // Each ready report that gets here starts a new generation, even when the window stays hidden.
  publish_link_inner(app, true, requested && w, true);
  return requested;
}

PetLink status(platform::App& app) {
  auto& st = desktop_state(app);
  std::lock_guard lock(st.link_m);
  return st.link;
}

Status detach(platform::App& app) {
  // The stored setting is not consulted here, unlike in open_if_enabled.
  desktop_state(app).pet_show_requested.exchange(true);
  if (auto s = open(app); !s) return s;
  return app.emit_to("main", "pet:takeover", true);
}

// The main page is told first, and a failed notice does not stop the closing.
void close_command(platform::App& app) {
  (void)app.emit_to("main", "pet:takeover", false);
  close(app);
}

}  // namespace wux::pet_window
