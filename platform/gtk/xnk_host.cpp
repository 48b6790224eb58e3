#include "platform/gtk/xnk_host.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/opener.h"

namespace wux::platform::gtk {
namespace {

constexpr std::string_view kTarget = "wux_agent_desktop_lib::platform::gtk";
using xnk::Color;
using xnk::Point;
using xnk::Rect;
using xnk::View;

std::int64_t now_us() { return g_get_monotonic_time(); }

// Texts reach GTK and Pango as C strings, which end at a NUL: such a text is drawn whole,
// each NUL (and each ill-formed byte) shown as U+FFFD.
std::string displayable(std::string_view text) {
  std::string out = utf8::lossy(text);
  for (std::size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at))
    out.replace(at, 1, "\xEF\xBF\xBD");
  return out;
}

// A path with a NUL in it names no file: the system would read only the part before it.
bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The theme icons that stand for the system symbols the kit asks for.
const char* symbol_icon(std::string_view name) {
  if (name == "xmark") return "window-close-symbolic";
  if (name == "doc.text.fill") return "text-x-generic-symbolic";
  return nullptr;
}

void set_color(cairo_t* cr, const Color& c, double extra_alpha = 1.0) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a * extra_alpha);
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::max(0.0, std::min({r, w / 2, h / 2}));
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

// The primary monitor (the first one when none is marked primary), in GDK's coordinates.
GdkMonitor* primary_monitor() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return m;
}
struct Screen {
  GdkRectangle geometry{}, workarea{};
};
// The work area asks the X server each time; the geometry alone does not.
std::optional<Screen> primary_screen() {
  GdkMonitor* m = primary_monitor();
  if (!m) return std::nullopt;
  Screen s;
  gdk_monitor_get_geometry(m, &s.geometry);
  gdk_monitor_get_workarea(m, &s.workarea);
  return s;
}
GdkRectangle primary_geometry() {
  GdkRectangle g{0, 0, 0, 0};
  if (GdkMonitor* m = primary_monitor()) gdk_monitor_get_geometry(m, &g);
  return g;
}

// X keeps window positions and sizes in 16 bits; a card with a width from the page that
// does not fit is kept to what the server can take rather than failing there.
int x_coord(double v) { return static_cast<int>(std::lround(std::clamp(std::isfinite(v) ? v : 0.0, -32768.0, 32767.0))); }
int x_size(double v) { return static_cast<int>(std::lround(std::clamp(std::isfinite(v) ? v : 1.0, 1.0, 32767.0))); }

// The kit's coordinates have their origin at the bottom left of the primary screen, y up.
GdkRectangle to_root(const Rect& r) {
  const GdkRectangle g = primary_geometry();
  GdkRectangle out;
  out.width = x_size(r.width);
  out.height = x_size(r.height);
  out.x = x_coord(g.x + r.x);
  out.y = x_coord(g.y + g.height - (r.y + r.height));
  return out;
}

PangoWeight pango_weight(xnk::FontWeight w) {
  switch (w) {
    case xnk::FontWeight::Medium: return PANGO_WEIGHT_MEDIUM;
    case xnk::FontWeight::Semibold: return PANGO_WEIGHT_SEMIBOLD;
    case xnk::FontWeight::Bold: return PANGO_WEIGHT_BOLD;
    default: return PANGO_WEIGHT_NORMAL;
  }
}

// The desktop's interface font family at an absolute size, so that a size in points is
// that many pixels, as on a screen of 72 points per inch.
PangoFontDescription* font_description(const xnk::Font& f) {
  static const std::string family = [] {
    std::string fam = "Sans";
    gchar* name = nullptr;
    if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-font-name", &name, nullptr);
    if (name) {
      PangoFontDescription* d = pango_font_description_from_string(name);
      if (const char* f = pango_font_description_get_family(d)) fam = f;
      pango_font_description_free(d);
      g_free(name);
    }
    return fam;
  }();
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, family.c_str());
  pango_font_description_set_absolute_size(d, f.size * PANGO_SCALE);
  pango_font_description_set_weight(d, pango_weight(f.weight));
  return d;
}

PangoContext* text_context() {
  static PangoContext* ctx = [] {
    GdkScreen* screen = gdk_screen_get_default();
    return screen ? gdk_pango_context_get_for_screen(screen)
                  : pango_font_map_create_context(pango_cairo_font_map_get_default());
  }();
  return ctx;
}

PangoLayout* text_layout(std::string_view text, const xnk::Font& font) {
  PangoLayout* layout = pango_layout_new(text_context());
  PangoFontDescription* d = font_description(font);
  pango_layout_set_font_description(layout, d);
  pango_font_description_free(d);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  const std::string shown = displayable(text);
  pango_layout_set_text(layout, shown.data(), static_cast<int>(shown.size()));
  return layout;
}

// The icon of what was at a path when the card was made: the item's own while it is there,
// else the icon of its type as its name (or its having been a folder) tells it. A reference.
GIcon* file_icon(const xnk::Image& img) {
  GFile* file = g_file_new_for_path(img.name.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(file);
  GIcon* icon = nullptr;
  if (info) {
    icon = g_file_info_get_icon(info);
    if (icon) g_object_ref(icon);
    g_object_unref(info);
  }
  if (icon) return icon;
  gchar* type = img.folder ? g_strdup("inode/directory") : g_content_type_guess(img.name.c_str(), nullptr, 0, nullptr);
  icon = g_content_type_get_icon(type);
  g_free(type);
  return icon;
}

// Loads a theme icon and lets go of its info.
GdkPixbuf* load_icon(GtkIconInfo* ii) {
  if (!ii) return nullptr;
  GError* err = nullptr;
  GdkPixbuf* pix = gtk_icon_info_load_icon(ii, &err);
  g_object_unref(ii);
  if (err) g_error_free(err);
  return pix;
}

GdkPixbuf* load_image(const xnk::Image& img, const View& v) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return nullptr;
  GError* err = nullptr;
  if (img.kind == xnk::Image::Kind::FileIcon) {
    if (holds_nul(img.name)) return nullptr;
    const int px = std::max(1, static_cast<int>(std::lround(img.size.width > 0 ? img.size.width : v.frame.width)));
    GdkPixbuf* pix = nullptr;
    if (GIcon* icon = file_icon(img)) {
      pix = load_icon(gtk_icon_theme_lookup_by_gicon(theme, icon, px, GTK_ICON_LOOKUP_FORCE_SIZE));
      g_object_unref(icon);
    }
    // A theme without any of the type's icons still has the generic ones.
    if (!pix)
      pix = load_icon(
          gtk_icon_theme_lookup_icon(theme, img.folder ? "folder" : "text-x-generic", px, GTK_ICON_LOOKUP_FORCE_SIZE));
    return pix;
  }
  if (img.kind == xnk::Image::Kind::Symbol) {
    const char* name = symbol_icon(img.name);
    if (!name) return nullptr;
    const int px = std::max(1, static_cast<int>(std::lround(img.point_size)));
    GtkIconInfo* ii = gtk_icon_theme_lookup_icon(theme, name, px,
                                                 static_cast<GtkIconLookupFlags>(GTK_ICON_LOOKUP_FORCE_SIZE |
                                                                                 GTK_ICON_LOOKUP_FORCE_SYMBOLIC));
    if (!ii) return nullptr;
    const Color c = img.tint.value_or(Color{0, 0, 0, 1});
    GdkRGBA fg{c.r, c.g, c.b, c.a};
    GdkPixbuf* pix = gtk_icon_info_load_symbolic(ii, &fg, nullptr, nullptr, nullptr, nullptr, &err);
    g_object_unref(ii);
    if (err) g_error_free(err);
    return pix;
  }
  return nullptr;
}

// Whether the view paints something of its own behind its content.
bool paints(const View& v) { return v.background && v.background->a > 0.01; }

class HostImpl;

class GtkPanel final : public xnk::Panel, public std::enable_shared_from_this<GtkPanel> {
 public:
  GtkPanel(HostImpl& host, Rect frame, xnk::ViewRef content);
  ~GtkPanel() override;

  Rect frame() const override { return frame_.to; }
  void set_frame(Rect frame, bool display) override;
  double alpha() const override { return alpha_.to; }
  void set_alpha(double alpha) override;
  void make_key_and_order_front() override;
  void order_out() override;
  bool is_visible() const override { return visible_; }
  void close() override;
  void animate(double duration, xnk::Timing timing, std::optional<Rect> frame, std::optional<double> alpha,
               std::function<void()> completion) override;

  // Applies the frame and alpha of this moment; false once neither is animated.
  bool tick();
  void reset_cursor();

 private:
  template <class T>
  struct Track {
    T from{}, to{};
    std::int64_t start = 0, length = 0;  // µs
    xnk::Timing timing = xnk::Timing::EaseOut;
    bool running = false;
  };
  template <class T>
  T value(Track<T>& t) const;
  void apply();
  void watch(View& v);
  void shape();
  void draw(cairo_t* cr);
  void draw_view(cairo_t* cr, View& v);
  // Draws the subviews that reach into the area being drawn; a long list has only a
  // screenful of its rows drawn.
  void draw_subviews(cairo_t* cr, View& v);
  // A list's rows that reach into the area being drawn, made as they come into view, and a
  // screenful on either side made (not drawn) ahead of a wheel step.
  void draw_rows(cairo_t* cr, View& document);
  // Row i of a list, made and watched on first ask.
  View* list_row(View& document, std::size_t i);
  // Where `v` may paint, in its parent's coordinates: its frame with its shadow and the
  // overhang of its text, and what its subviews paint unless it clips them. Kept until a
  // view of the card reports a change.
  Rect extent(const View& v);
  void draw_text(cairo_t* cr, const View& v, double x, double w);
  void draw_image(cairo_t* cr, const View& v, const xnk::Image& img, Rect in);
  void draw_checkbox(cairo_t* cr, const View& v);
  // The deepest view under a point in panel coordinates that satisfies `want`.
  View* hit(View& v, Point p, const std::function<bool(const View&)>& want);
  View* control_at(Point p);
  void update_cursor();

  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton* ev, gpointer self);
  static gboolean on_release(GtkWidget*, GdkEventButton* ev, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* ev, gpointer self);
  static gboolean on_leave(GtkWidget*, GdkEventCrossing*, gpointer self);
  static gboolean on_scroll(GtkWidget*, GdkEventScroll* ev, gpointer self);
  static gboolean on_tooltip(GtkWidget*, gint x, gint y, gboolean, GtkTooltip* tip, gpointer self);

  HostImpl& host_;
  xnk::ViewRef content_;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  bool composited_ = false;
  Track<Rect> frame_;
  Track<double> alpha_;
  GdkRectangle applied_{0, 0, 0, 0};
  double applied_alpha_ = -1;
  bool visible_ = false;
  bool closed_ = false;
  std::map<const View*, double> scroll_;  // offsets of scroll views
  std::map<const View*, GdkPixbuf*> images_;
  std::unordered_map<const View*, Rect> extents_;
  View* pressed_ = nullptr;
  std::optional<Point> pointer_;  // in panel coordinates, while inside
};

struct Queue {
  std::mutex m;
  std::deque<std::function<void()>> steps;
  bool scheduled = false;
};

struct Timer final : xnk::Cancellable {
  std::function<void()> fn;
  std::int64_t due = 0;
  guint source = 0;
  bool cancelled = false;
  void cancel() override {
    cancelled = true;
    fn = nullptr;
    if (source) g_source_remove(source);
    source = 0;
  }
};

class HostImpl final : public NotificationHost, public std::enable_shared_from_this<HostImpl> {
 public:
  HostImpl() : queue_(std::make_shared<Queue>()) {}

  void post(std::function<void()> fn) override {
    bool schedule = false;
    {
      std::lock_guard l(queue_->m);
      queue_->steps.push_back(std::move(fn));
      schedule = !queue_->scheduled;
      queue_->scheduled = true;
    }
    if (schedule)
      g_idle_add_full(G_PRIORITY_DEFAULT, &HostImpl::drain, new std::shared_ptr<Queue>(queue_),
                      [](gpointer p) { delete static_cast<std::shared_ptr<Queue>*>(p); });
  }

  xnk::TaskRef post_after(std::uint64_t nanoseconds, std::function<void()> fn) override {
    auto t = std::make_shared<Timer>();
    t->fn = std::move(fn);
    const std::uint64_t us = nanoseconds / 1000 + (nanoseconds % 1000 ? 1 : 0);
    const std::int64_t now = now_us();
    t->due = us > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now)
                 ? std::numeric_limits<std::int64_t>::max()
                 : now + static_cast<std::int64_t>(us);
    arm(t);
    return t;
  }

  std::optional<Rect> main_screen_visible_frame() override {
    const auto s = primary_screen();
    if (!s) return std::nullopt;
    const GdkRectangle& g = s->geometry;
    const GdkRectangle& w = s->workarea;
    return Rect{static_cast<double>(w.x - g.x), static_cast<double>(g.y + g.height - (w.y + w.height)),
                static_cast<double>(w.width), static_cast<double>(w.height)};
  }

  xnk::PanelRef make_panel(Rect frame, xnk::ViewRef content) override {
    return std::make_shared<GtkPanel>(*this, frame, std::move(content));
  }

  // A card measures the same few texts for every row (its type badges): those are laid out
  // once. The fonts do not change while the program runs.
  xnk::Size measure_text(std::string_view text, xnk::Font font) override {
    auto key = std::make_tuple(std::string(text), font.size, static_cast<int>(font.weight));
    if (auto it = measured_.find(key); it != measured_.end()) return it->second;
    PangoLayout* layout = text_layout(text, font);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    const xnk::Size size{static_cast<double>(logical.width), static_cast<double>(logical.height)};
    if (measured_.size() >= 1024) measured_.clear();
    measured_.emplace(std::move(key), size);
    return size;
  }

  bool has_symbol(std::string_view name) override {
    const char* icon = symbol_icon(name);
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    return icon && theme && gtk_icon_theme_has_icon(theme, icon);
  }

  void set_arrow_cursor() override {
    for (const auto& p : shown_) p->reset_cursor();
  }

  std::optional<Point> pointer_location() override {
    GdkDevice* ptr = pointer();
    if (!ptr) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(ptr, nullptr, &x, &y);
    const GdkRectangle g = primary_geometry();
    return Point{static_cast<double>(x - g.x), static_cast<double>(g.y + g.height - y)};
  }

  // X has no separate event taps: both moves put the pointer where it is, which makes the
  // server report it again to the window now under it.
  void post_mouse_moved(Point at, xnk::EventTap) override {
    GdkDevice* ptr = pointer();
    GdkScreen* screen = gdk_screen_get_default();
    if (!ptr || !screen) return;
    const GdkRectangle g = primary_geometry();
    gdk_device_warp(ptr, screen, g.x + static_cast<int>(std::lround(at.x)),
                    g.y + g.height - static_cast<int>(std::lround(at.y)));
  }

  void reveal_in_file_manager(const std::string& path) override;

  void set_on_panel_drawn(std::function<void(const xnk::Panel&)> fn) override { on_drawn_ = std::move(fn); }

  // ---- for the panels ----
  void shown(const std::shared_ptr<GtkPanel>& p) {
    if (std::find(shown_.begin(), shown_.end(), p) == shown_.end()) shown_.push_back(p);
  }
  void hidden(GtkPanel* p) {
    std::erase_if(shown_, [p](const std::shared_ptr<GtkPanel>& q) { return q.get() == p; });
  }
  void animating(const std::shared_ptr<GtkPanel>& p) {
    animating_.push_back(p);
    if (tick_source_) return;
    auto* data = new std::weak_ptr<HostImpl>(weak_from_this());
    tick_source_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 16, &HostImpl::tick_all, data,
        [](gpointer d) { delete static_cast<std::weak_ptr<HostImpl>*>(d); });
  }
  void drawn(const GtkPanel& p) {
    if (on_drawn_) on_drawn_(p);
  }

 private:
  static GdkDevice* pointer() {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
  }

  static gboolean drain(gpointer data) {
    auto q = *static_cast<std::shared_ptr<Queue>*>(data);
    std::deque<std::function<void()>> steps;
    {
      std::lock_guard l(q->m);
      steps.swap(q->steps);
      q->scheduled = false;
    }
    for (auto& s : steps) s();
    return G_SOURCE_REMOVE;
  }

  // GLib waits at most about 24 days at once; longer waits are re-armed.
  static void arm(const std::shared_ptr<Timer>& t) {
    const std::int64_t left = t->due - now_us();
    const std::int64_t ms = left <= 0 ? 0 : std::min<std::int64_t>((left + 999) / 1000, 86'400'000);
    t->source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), &HostImpl::fire,
                                   new std::shared_ptr<Timer>(t),
                                   [](gpointer p) { delete static_cast<std::shared_ptr<Timer>*>(p); });
  }
  static gboolean fire(gpointer data) {
    auto t = *static_cast<std::shared_ptr<Timer>*>(data);
    t->source = 0;
    if (t->cancelled) return G_SOURCE_REMOVE;
    if (now_us() < t->due) {
      arm(t);
      return G_SOURCE_REMOVE;
    }
    auto fn = std::move(t->fn);
    t->fn = nullptr;
    if (fn) fn();
    return G_SOURCE_REMOVE;
  }

  static gboolean tick_all(gpointer data) {
    auto self = static_cast<std::weak_ptr<HostImpl>*>(data)->lock();
    if (!self) return G_SOURCE_REMOVE;
    std::vector<std::weak_ptr<GtkPanel>> still;
    auto list = std::move(self->animating_);
    self->animating_.clear();
    for (auto& w : list) {
      auto p = w.lock();
      if (p && p->tick() && std::none_of(still.begin(), still.end(), [&](auto& x) { return x.lock() == p; }))
        still.push_back(p);
    }
    // Panels that started an animation during the ticks were added meanwhile.
    for (auto& w : self->animating_) still.push_back(w);
    self->animating_ = std::move(still);
    if (self->animating_.empty()) {
      self->tick_source_ = 0;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  std::shared_ptr<Queue> queue_;
  // On screen: kept here, as the window system keeps its windows.
  std::vector<std::shared_ptr<GtkPanel>> shown_;
  std::vector<std::weak_ptr<GtkPanel>> animating_;
  guint tick_source_ = 0;
  std::function<void(const xnk::Panel&)> on_drawn_;
  std::map<std::tuple<std::string, double, int>, xnk::Size> measured_;
};

// ---- reveal ----

struct Reveal {
  std::string path;
  std::string uri;
  std::string startup_id;
};

// The activation of the click being handled, for the program it asks for: a
// startup-notification id that carries the click's X server time, which the window
// manager weighs against what the user did since, so the file manager's window comes to
// the front instead of behind the others. Empty without an event time, or off X11.
std::string click_startup_id() {
  const guint32 time = gtk_get_current_event_time();
  GdkDisplay* display = gdk_display_get_default();
  // By the type's name: the X11 headers would bring their macros (Status, None) in.
  if (time == GDK_CURRENT_TIME || !display || g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") != 0) return "";
  // The id's parts are words without blanks; only the part after "_TIME" is read.
  const auto word = [](const char* text) {
    std::string w = text && *text ? text : "wux";
    for (char& c : w)
      if (!g_ascii_isalnum(c) && c != '.' && c != '-') c = '_';
    return w;
  };
  static unsigned sequence = 0;
  return fmt::format("{}-{}-{}-reveal-{}_TIME{}", word(g_get_prgname()), getpid(), word(g_get_host_name()),
                     sequence++, time);
}

// Without the file manager's interface: open the folder that holds the file, never the
// file itself.
void reveal_folder(const std::string& path, const std::string& startup_id) {
  if (holds_nul(path)) return;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (parent.empty() || !std::filesystem::is_directory(parent, ec)) return;
  if (auto st = opener::open(parent.string(), std::nullopt, nullptr, startup_id); !st)
    log::warn(kTarget, "failed to open the folder of {}: {}", path, st.error());
}

void on_show_items(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  if (err) g_error_free(err);
  reveal_folder(r->path, r->startup_id);
}

void on_bus(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &err);
  if (!bus) {
    if (err) g_error_free(err);
    reveal_folder(r->path, r->startup_id);
    return;
  }
  const char* uris[] = {r->uri.c_str(), nullptr};
  // Built before the call's arguments give `r` away.
  GVariant* args = g_variant_new("(^ass)", uris, r->startup_id.c_str());
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", args, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_show_items, r.release());
  g_object_unref(bus);
}

void HostImpl::reveal_in_file_manager(const std::string& path) {
  if (path.empty()) return;
  if (holds_nul(path)) {
    log::warn(kTarget, "[XNotificationKit] not revealing a path that holds a NUL character");
    return;
  }
  std::error_code ec;
  // A relative path names a file under the current folder, as a file URL made from it would.
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::absolute(p, ec);
  if (ec) return;
  auto r = std::make_unique<Reveal>();
  r->path = p.string();
  // Taken now: the event is over by the time the bus answers.
  r->startup_id = click_startup_id();
  gchar* uri = g_filename_to_uri(r->path.c_str(), nullptr, nullptr);
  if (!uri) {
    reveal_folder(r->path, r->startup_id);
    return;
  }
  r->uri = uri;
  g_free(uri);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, r.release());
}

// ---- panels ----

GtkPanel::GtkPanel(HostImpl& host, Rect frame, xnk::ViewRef content) : host_(host), content_(std::move(content)) {
  frame_.from = frame_.to = frame;
  alpha_.from = alpha_.to = 1.0;
  if (content_) content_->frame = {0, 0, frame.width, frame.height};

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  // A card never takes the keyboard, neither when it appears nor when it is clicked: the
  // program the user types into keeps it.
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_role(w, "notification");
  gtk_window_stick(w);
  // The title is the card's header text (its first label), for window lists and
  // accessibility.
  std::function<const View*(const View&)> first_label = [&](const View& v) -> const View* {
    if (v.kind == View::Kind::Label) return &v;
    for (const auto& s : v.subviews)
      if (const View* l = first_label(*s)) return l;
    return nullptr;
  };
  const View* label = content_ ? first_label(*content_) : nullptr;
  gtk_window_set_title(w, label ? displayable(label->text).c_str() : "");

  GdkScreen* screen = gtk_widget_get_screen(window_);
  GdkVisual* rgba = screen ? gdk_screen_get_rgba_visual(screen) : nullptr;
  composited_ = rgba && gdk_screen_is_composited(screen);
  if (composited_) gtk_widget_set_visual(window_, rgba);
  gtk_widget_set_app_paintable(window_, TRUE);

  area_ = gtk_drawing_area_new();
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  gtk_widget_set_has_tooltip(area_, TRUE);
  g_signal_connect(area_, "draw", G_CALLBACK(&GtkPanel::on_draw), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(&GtkPanel::on_press), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(&GtkPanel::on_release), this);
  g_signal_connect(area_, "motion-notify-event", G_CALLBACK(&GtkPanel::on_motion), this);
  g_signal_connect(area_, "leave-notify-event", G_CALLBACK(&GtkPanel::on_leave), this);
  g_signal_connect(area_, "scroll-event", G_CALLBACK(&GtkPanel::on_scroll), this);
  g_signal_connect(area_, "query-tooltip", G_CALLBACK(&GtkPanel::on_tooltip), this);
  gtk_container_add(GTK_CONTAINER(window_), area_);
  gtk_widget_show(area_);
  if (content_) watch(*content_);
  apply();
  shape();
}

GtkPanel::~GtkPanel() {
  std::function<void(View&)> unwatch = [&](View& v) {
    v.on_changed = nullptr;
    for (auto& s : v.subviews) unwatch(*s);
  };
  if (content_) unwatch(*content_);
  if (window_) gtk_widget_destroy(window_);
  for (auto& [_, pix] : images_)
    if (pix) g_object_unref(pix);
}

void GtkPanel::watch(View& v) {
  v.on_changed = [this](View&) {
    extents_.clear();
    if (area_) gtk_widget_queue_draw(area_);
    update_cursor();
  };
  for (auto& s : v.subviews) watch(*s);
}

template <class T>
T GtkPanel::value(Track<T>& t) const {
  if (!t.running) return t.to;
  const std::int64_t elapsed = now_us() - t.start;
  if (t.length <= 0 || elapsed >= t.length) {
    t.running = false;
    return t.to;
  }
  const double p = xnk::timing_value(t.timing, static_cast<double>(elapsed) / static_cast<double>(t.length));
  if constexpr (std::is_same_v<T, Rect>) {
    auto mix = [p](double a, double b) { return a + (b - a) * p; };
    return Rect{mix(t.from.x, t.to.x), mix(t.from.y, t.to.y), mix(t.from.width, t.to.width),
                mix(t.from.height, t.to.height)};
  } else {
    return t.from + (t.to - t.from) * p;
  }
}

void GtkPanel::apply() {
  if (!window_) return;
  const GdkRectangle r = to_root(value(frame_));
  if (r.width != applied_.width || r.height != applied_.height) {
    gtk_widget_set_size_request(area_, r.width, r.height);
    gtk_window_resize(GTK_WINDOW(window_), r.width, r.height);
  }
  if (r.x != applied_.x || r.y != applied_.y) gtk_window_move(GTK_WINDOW(window_), r.x, r.y);
  applied_ = r;
  // Without a compositor a window's opacity shows nothing. The window's own opacity (not
  // the widget's) changes without redrawing the card.
  const double a = std::clamp(value(alpha_), 0.0, 1.0);
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (composited_ && gw && a != applied_alpha_) {
    gdk_window_set_opacity(gw, a);
    applied_alpha_ = a;
  }
}

bool GtkPanel::tick() {
  apply();
  return frame_.running || alpha_.running;
}

// Without a compositor nothing is see-through: the window takes the outline of the views
// that paint a background, and the room kept for the shadow stays out of it.
void GtkPanel::shape() {
  if (!content_ || !window_) return;
  cairo_region_t* region = cairo_region_create();
  std::function<void(const View&, double, double)> add = [&](const View& v, double ox, double oy) {
    const double x = ox + v.frame.x, y = oy + v.frame.y;
    if (paints(v)) {
      const int x0 = static_cast<int>(std::lround(x)), y0 = static_cast<int>(std::lround(y));
      const int w = static_cast<int>(std::lround(v.frame.width)), h = static_cast<int>(std::lround(v.frame.height));
      const double r = std::min({v.corner_radius, w / 2.0, h / 2.0});
      for (int row = 0; row < h; ++row) {
        double inset = 0;
        const double dy = row + 0.5 < r ? r - (row + 0.5) : row + 0.5 > h - r ? (row + 0.5) - (h - r) : 0;
        if (dy > 0) inset = r - std::sqrt(std::max(0.0, r * r - dy * dy));
        const int in = static_cast<int>(std::lround(inset));
        const cairo_rectangle_int_t line{x0 + in, y0 + row, std::max(0, w - 2 * in), 1};
        cairo_region_union_rectangle(region, &line);
      }
      return;
    }
    for (const auto& s : v.subviews) add(*s, x, y);
  };
  add(*content_, -content_->frame.x, -content_->frame.y);
  if (cairo_region_is_empty(region)) {
    cairo_region_destroy(region);
    return;
  }
  if (!composited_) gtk_widget_shape_combine_region(window_, region);
  gtk_widget_input_shape_combine_region(window_, region);
  cairo_region_destroy(region);
}

void GtkPanel::set_frame(Rect frame, bool) {
  frame_ = {};
  frame_.from = frame_.to = frame;
  apply();
}

void GtkPanel::set_alpha(double alpha) {
  alpha_ = {};
  alpha_.from = alpha_.to = alpha;
  apply();
}

void GtkPanel::make_key_and_order_front() {
  if (closed_ || !window_) return;
  visible_ = true;
  host_.shown(shared_from_this());
  // Realised first, so that the window's opacity holds from its first frame; shown without
  // taking the focus: the card never activates the application.
  gtk_widget_realize(window_);
  apply();
  gtk_widget_show(window_);
  if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_raise(gw);
}

void GtkPanel::order_out() {
  if (!visible_) return;
  visible_ = false;
  if (window_) gtk_widget_hide(window_);
  auto keep = shared_from_this();
  host_.hidden(this);
}

void GtkPanel::close() {
  if (closed_) return;
  order_out();
  closed_ = true;
  if (window_) {
    GtkWidget* w = window_;
    window_ = area_ = nullptr;
    gtk_widget_destroy(w);
  }
}

void GtkPanel::animate(double duration, xnk::Timing timing, std::optional<Rect> frame, std::optional<double> alpha,
                       std::function<void()> completion) {
  const std::int64_t start = now_us();
  const std::int64_t length = duration > 0 ? static_cast<std::int64_t>(std::ceil(duration * 1e6)) : 0;
  if (frame) {
    const Rect from = value(frame_);
    frame_ = {from, *frame, start, length, timing, true};
  }
  if (alpha) {
    const double from = value(alpha_);
    alpha_ = {from, *alpha, start, length, timing, true};
  }
  host_.animating(shared_from_this());
  if (!completion) return;
  std::weak_ptr<GtkPanel> weak = shared_from_this();
  host_.post_after(static_cast<std::uint64_t>(length) * 1000, [weak, completion = std::move(completion)] {
    if (auto self = weak.lock()) self->apply();
    completion();
  });
}

void GtkPanel::reset_cursor() {
  if (!area_) return;
  if (GdkWindow* gw = gtk_widget_get_window(area_)) gdk_window_set_cursor(gw, nullptr);
}

// ---- drawing ----

void GtkPanel::draw(cairo_t* cr) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  if (content_) draw_view(cr, *content_);
}

void GtkPanel::draw_view(cairo_t* cr, View& v) {
  const Rect& f = v.frame;
  cairo_save(cr);
  cairo_translate(cr, f.x, f.y);
  if (v.shadow && composited_) {
    // A soft shadow: rings that fade outward from the shape; the layer's offset is y up.
    const auto& s = *v.shadow;
    const int steps = std::max(1, static_cast<int>(std::lround(s.radius)));
    for (int i = steps; i >= 1; --i) {
      const double spread = i;
      const double a = s.opacity * s.color.a * 2.0 / (steps * (steps + 1)) * (steps - i + 1);
      cairo_set_source_rgba(cr, s.color.r, s.color.g, s.color.b, a);
      rounded_rect(cr, s.offset.width - spread / 2, -s.offset.height - spread / 2, f.width + spread,
                   f.height + spread, s.path_corner_radius + spread / 2);
      cairo_fill(cr);
    }
  }
  if (v.background) {
    set_color(cr, *v.background);
    rounded_rect(cr, 0, 0, f.width, f.height, v.corner_radius);
    cairo_fill(cr);
  }
  cairo_save(cr);
  if (v.clips || v.kind == View::Kind::Scroll) {
    rounded_rect(cr, 0, 0, f.width, f.height, v.corner_radius);
    cairo_clip(cr);
  }
  switch (v.kind) {
    case View::Kind::Label: draw_text(cr, v, 0, f.width); break;
    case View::Kind::Button:
      if (v.image.kind != xnk::Image::Kind::None) draw_image(cr, v, v.image, {0, 0, f.width, f.height});
      if (!v.text.empty()) draw_text(cr, v, 0, f.width);
      break;
    case View::Kind::Checkbox: draw_checkbox(cr, v); break;
    case View::Kind::ImageView: draw_image(cr, v, v.image, {0, 0, f.width, f.height}); break;
    default: break;
  }
  if (v.kind == View::Kind::Scroll) {
    const double offset = scroll_[&v];
    cairo_translate(cr, 0, -offset);
    draw_subviews(cr, v);
    cairo_translate(cr, 0, offset);
    // The overlay scroller shows while the pointer is over a list that scrolls.
    const double doc = v.subviews.empty() ? 0 : v.subviews[0]->frame.height;
    if (v.vertical_scroller && doc > f.height && pointer_) {
      const double knob = std::max(20.0, f.height * f.height / doc);
      const double y = (f.height - knob) * (offset / (doc - f.height));
      cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
      rounded_rect(cr, f.width - 8, y + 2, 5, knob - 4, 2.5);
      cairo_fill(cr);
    }
  } else {
    draw_subviews(cr, v);
  }
  cairo_restore(cr);
  if (v.border_width > 0) {
    set_color(cr, v.border_color);
    cairo_set_line_width(cr, v.border_width);
    const double h = v.border_width / 2;
    rounded_rect(cr, h, h, f.width - v.border_width, f.height - v.border_width, std::max(0.0, v.corner_radius - h));
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

Rect GtkPanel::extent(const View& v) {
  if (auto it = extents_.find(&v); it != extents_.end()) return it->second;
  const Rect& f = v.frame;
  double x0 = f.x, y0 = f.y, x1 = f.x + f.width, y1 = f.y + f.height;
  // A line of text is centred on its view and may stand out of a short one.
  const double text = v.text.empty() ? 0 : std::ceil(v.font.size) + 2;
  x0 -= 1;
  y0 -= text + 1;
  x1 += 1;
  y1 += text + 1;
  if (v.shadow && composited_) {
    const auto& sh = *v.shadow;
    const double r = std::ceil(sh.radius) + 1;
    x0 = std::min(x0, f.x + sh.offset.width - r);
    x1 = std::max(x1, f.x + f.width + sh.offset.width + r);
    y0 = std::min(y0, f.y - sh.offset.height - r);
    y1 = std::max(y1, f.y + f.height - sh.offset.height + r);
  }
  // A list's rows stay inside its scroll view, which clips them.
  if (!v.clips && v.kind != View::Kind::Scroll && !v.rows)
    for (const auto& s : v.subviews) {
      const Rect e = extent(*s);
      x0 = std::min(x0, f.x + e.x);
      y0 = std::min(y0, f.y + e.y);
      x1 = std::max(x1, f.x + e.x + e.width);
      y1 = std::max(y1, f.y + e.y + e.height);
    }
  const Rect e{x0, y0, x1 - x0, y1 - y0};
  extents_.emplace(&v, e);
  return e;
}

void GtkPanel::draw_subviews(cairo_t* cr, View& v) {
  if (v.rows) {
    draw_rows(cr, v);
    return;
  }
  double cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
  cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
  for (auto& s : v.subviews) {
    const Rect e = extent(*s);
    if (e.x >= cx1 || e.y >= cy1 || e.x + e.width <= cx0 || e.y + e.height <= cy0) continue;
    draw_view(cr, *s);
  }
}

View* GtkPanel::list_row(View& document, std::size_t i) {
  View* row = document.rows->row(i);
  if (row && !row->on_changed) watch(*row);
  return row;
}

void GtkPanel::draw_rows(cairo_t* cr, View& document) {
  const std::size_t n = document.rows->row_count();
  const double h = document.rows->row_height();
  if (n == 0 || !(h > 0)) return;
  double cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
  cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
  // Row indices as doubles first: the clip may reach far past either end of the list.
  const auto index = [&](double y) {
    return static_cast<std::size_t>(std::clamp(std::floor(y / h), 0.0, static_cast<double>(n)));
  };
  // One row more on each side for text that stands out of its row.
  const std::size_t first = index(cy0 - h), end = std::min(n, index(cy1 + h) + 1);
  const std::size_t screen = end - first;
  const std::size_t ahead_first = first > screen ? first - screen : 0, ahead_end = std::min(n, end + screen);
  for (std::size_t i = ahead_first; i < ahead_end; ++i) {
    View* row = list_row(document, i);
    if (row && i >= first && i < end) draw_view(cr, *row);
  }
}

void GtkPanel::draw_text(cairo_t* cr, const View& v, double x, double w) {
  PangoLayout* layout = text_layout(v.text, v.font);
  pango_cairo_update_layout(cr, layout);
  pango_layout_set_width(layout, static_cast<int>(std::max(0.0, w) * PANGO_SCALE));
  if (v.truncate_tail) pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(layout, v.align == xnk::TextAlign::Center ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  set_color(cr, v.text_color);
  cairo_move_to(cr, x, std::round((v.frame.height - logical.height) / 2));
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

void GtkPanel::draw_image(cairo_t* cr, const View& v, const xnk::Image& img, Rect in) {
  auto it = images_.find(&v);
  if (it == images_.end()) it = images_.emplace(&v, load_image(img, v)).first;
  GdkPixbuf* pix = it->second;
  if (!pix) return;
  const double pw = gdk_pixbuf_get_width(pix), ph = gdk_pixbuf_get_height(pix);
  // Proportionally down, never up; centred.
  const double scale = std::min({1.0, in.width / pw, in.height / ph});
  const double w = pw * scale, h = ph * scale;
  cairo_save(cr);
  cairo_translate(cr, in.x + std::round((in.width - w) / 2), in.y + std::round((in.height - h) / 2));
  cairo_scale(cr, scale, scale);
  gdk_cairo_set_source_pixbuf(cr, pix, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

void GtkPanel::draw_checkbox(cairo_t* cr, const View& v) {
  const double w = v.frame.width, h = v.frame.height;
  const Color accent = Color::srgb(53, 132, 228);
  if (v.state == 1) {
    set_color(cr, accent);
    rounded_rect(cr, 0, 0, w, h, 4);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, w * 0.25, h * 0.52);
    cairo_line_to(cr, w * 0.43, h * 0.70);
    cairo_line_to(cr, w * 0.76, h * 0.32);
    cairo_stroke(cr);
  } else {
    cairo_set_source_rgb(cr, 1, 1, 1);
    rounded_rect(cr, 0.5, 0.5, w - 1, h - 1, 4);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.3);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  }
}

// ---- input ----

View* GtkPanel::hit(View& v, Point p, const std::function<bool(const View&)>& want) {
  if (!v.frame.contains(p)) return nullptr;
  Point local{p.x - v.frame.x, p.y - v.frame.y};
  if (v.kind == View::Kind::Scroll) local.y += scroll_[&v];
  if (v.rows) {
    // Only the row under the point can hold what is hit; it is made if it was not drawn yet.
    const double h = v.rows->row_height();
    const double at = h > 0 ? std::floor(local.y / h) : -1;
    if (at >= 0 && at < static_cast<double>(v.rows->row_count()))
      if (View* row = list_row(v, static_cast<std::size_t>(at)))
        if (View* found = hit(*row, local, want)) return found;
    return want(v) ? &v : nullptr;
  }
  for (auto it = v.subviews.rbegin(); it != v.subviews.rend(); ++it)
    if (View* h = hit(**it, local, want)) return h;
  return want(v) ? &v : nullptr;
}

View* GtkPanel::control_at(Point p) {
  if (!content_) return nullptr;
  return hit(*content_, p, [](const View& v) { return v.kind == View::Kind::Button || v.kind == View::Kind::Checkbox; });
}

void GtkPanel::update_cursor() {
  if (!area_) return;
  GdkWindow* gw = gtk_widget_get_window(area_);
  if (!gw) return;
  View* v = pointer_ ? control_at(*pointer_) : nullptr;
  if (v && v->enabled && v->pointing_hand) {
    GdkCursor* hand = gdk_cursor_new_from_name(gdk_window_get_display(gw), "pointer");
    gdk_window_set_cursor(gw, hand);
    if (hand) g_object_unref(hand);
  } else {
    gdk_window_set_cursor(gw, nullptr);
  }
}

gboolean GtkPanel::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* p = static_cast<GtkPanel*>(self);
  p->draw(cr);
  p->host_.drawn(*p);
  return TRUE;
}

gboolean GtkPanel::on_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
  auto* p = static_cast<GtkPanel*>(self);
  if (ev->button != 1 || ev->type != GDK_BUTTON_PRESS) return FALSE;
  p->pressed_ = p->control_at({ev->x, ev->y});
  return TRUE;
}

gboolean GtkPanel::on_release(GtkWidget*, GdkEventButton* ev, gpointer self) {
  auto* p = static_cast<GtkPanel*>(self);
  if (ev->button != 1) return FALSE;
  View* v = p->control_at({ev->x, ev->y});
  View* pressed = p->pressed_;
  p->pressed_ = nullptr;
  if (!v || v != pressed || !v->enabled) return TRUE;
  // The action may close the card: keep the panel and its views until it returns.
  auto keep = p->shared_from_this();
  auto content = p->content_;
  if (v->kind == View::Kind::Checkbox) v->state = v->state == 1 ? 0 : 1;
  if (auto action = v->action) action(*v);
  if (p->area_) gtk_widget_queue_draw(p->area_);
  return TRUE;
}

gboolean GtkPanel::on_motion(GtkWidget*, GdkEventMotion* ev, gpointer self) {
  auto* p = static_cast<GtkPanel*>(self);
  const bool entered = !p->pointer_;
  p->pointer_ = Point{ev->x, ev->y};
  p->update_cursor();
  if (entered && p->area_) gtk_widget_queue_draw(p->area_);
  return FALSE;
}

gboolean GtkPanel::on_leave(GtkWidget*, GdkEventCrossing*, gpointer self) {
  auto* p = static_cast<GtkPanel*>(self);
  p->pointer_.reset();
  if (p->area_) gtk_widget_queue_draw(p->area_);
  return FALSE;
}

gboolean GtkPanel::on_scroll(GtkWidget*, GdkEventScroll* ev, gpointer self) {
  auto* p = static_cast<GtkPanel*>(self);
  if (!p->content_) return FALSE;
  View* v = p->hit(*p->content_, {ev->x, ev->y}, [](const View& x) { return x.kind == View::Kind::Scroll; });
  if (!v || v->subviews.empty()) return FALSE;
  double dy = 0;
  if (ev->direction == GDK_SCROLL_SMOOTH) {
    double dx = 0;
    gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(ev), &dx, &dy);
  } else if (ev->direction == GDK_SCROLL_UP) {
    dy = -1;
  } else if (ev->direction == GDK_SCROLL_DOWN) {
    dy = 1;
  }
  const double max = std::max(0.0, v->subviews[0]->frame.height - v->frame.height);
  double& offset = p->scroll_[v];
  offset = std::clamp(offset + dy * 34, 0.0, max);
  if (p->area_) gtk_widget_queue_draw(p->area_);
  return TRUE;
}

gboolean GtkPanel::on_tooltip(GtkWidget*, gint x, gint y, gboolean, GtkTooltip* tip, gpointer self) {
  auto* p = static_cast<GtkPanel*>(self);
  if (!p->content_) return FALSE;
  View* v = p->hit(*p->content_, {static_cast<double>(x), static_cast<double>(y)},
                   [](const View& x) { return !x.tooltip.empty(); });
  if (!v) return FALSE;
  gtk_tooltip_set_text(tip, displayable(v->tooltip).c_str());
  return TRUE;
}

}  // namespace

std::shared_ptr<NotificationHost> NotificationHost::create() { return std::make_shared<HostImpl>(); }

}  // namespace wux::platform::gtk
