/*
 * Converts the main window's saved size to and from JSON and works out what size and position a
 * window can reopen with. parse checks only the shape of a record; restorable judges its numbers
 * against a monitor. centred_on goes from logical points to physical pixels. Only the last two
 * functions touch the device store.
 */
#include "src/window_state.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/json.h"
#include "src/data_store.h"

namespace wux::window_state {

std::optional<platform::LogicalSize> parse(std::string_view text) {
  // A repeated field makes the value unusable.
  auto j = parse_json_strict(text);
  if (!j) return std::nullopt;
  if (j->is_array()) {
    if (j->size() != 2 || !(*j)[0].is_number() || !(*j)[1].is_number()) return std::nullopt;
    return platform::LogicalSize{(*j)[0].get<double>(), (*j)[1].get<double>()};
  }
  if (!j->is_object()) return std::nullopt;
  auto w = j->find("width"), h = j->find("height");
  if (w == j->end() || h == j->end() || !w->is_number() || !h->is_number()) return std::nullopt;
  return platform::LogicalSize{w->get<double>(), h->get<double>()};
}

std::string to_json(platform::LogicalSize size) {
  ordered_json o = ordered_json::object();
  o["width"] = size.width;
  o["height"] = size.height;
  return dump_compact(o);
}

// One large side is enough: 500 by 300 is kept, 400 by 600 is not.
bool worth_saving(platform::LogicalSize size) { return size.width > 400.0 || size.height > 600.0; }

std::optional<platform::LogicalSize> restorable(platform::LogicalSize saved, const std::optional<platform::Monitor>& m) {
  const auto usable = [](double v) { return std::isfinite(v) && v > 0; };
  // parse lets zero and negative numbers through, so they are stopped here.
  if (!usable(saved.width) || !usable(saved.height)) return std::nullopt;
  double max_w = kNoMonitorLimit, max_h = kNoMonitorLimit;
  if (m) {
    const bool has_area = m->work_area_size.width && m->work_area_size.height;
    const auto area = has_area ? m->work_area_size : m->size;
    const double s = usable(m->scale_factor) ? m->scale_factor : 1.0;
    // A monitor that reports a zero side leaves both limits at 7680.
    if (area.width && area.height) {
      // Physical pixels become logical ones: 2560 by 1440 at scale 2 allows 1280 by 720, so a
      // saved 1600 by 700 restores as 1280 by 700.
      max_w = area.width / s;
      max_h = area.height / s;
    }
  }
  return platform::LogicalSize{std::min(saved.width, max_w), std::min(saved.height, max_h)};
}

double scale_or_one(const platform::Window& w) {
  auto s = w.scale_factor();
  // Zero, negative or not finite would carry infinity or NaN into the saved size.
  if (!s || !std::isfinite(*s) || *s <= 0) return 1.0;
  return *s;
}

namespace {
// Truncates toward zero, saturating at the 32-bit limits; not-a-number gives 0.
std::int64_t to_i32(double v) {
  // Casting NaN, or a double beyond the integer's range, is undefined behaviour, so these cases
  // are settled before the cast.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int64_t>(v);
}
std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}
}  // namespace

platform::PhysicalPosition centred_on(const platform::Monitor& m, platform::LogicalSize size) {
  const std::int64_t pw = to_i32(size.width * m.scale_factor), ph = to_i32(size.height * m.scale_factor);
  // On a 1920-wide monitor at x 0, a window 800 pixels wide starts at 560, and one 2000 wide at
  // -40.
  const std::int64_t x = m.position.x + (static_cast<std::int64_t>(m.size.width) - pw) / 2;
  const std::int64_t y = m.position.y + (static_cast<std::int64_t>(m.size.height) - ph) / 2;
  return {saturate(x), saturate(y)};
}

bool has_window_state(platform::App& app) {
  auto v = data_store::device_get_result(app, "window_state");
  // A failed read counts as no saved state.
  return v && v->has_value();
}

Status clear_window_state(platform::App& app) { return data_store::device_delete(app, "window_state"); }

}  // namespace wux::window_state
