// The tray icon through AppIndicator (StatusNotifierItem over D-Bus). Without a
// StatusNotifier host on the bus the library falls back to a GtkStatusIcon by itself.
//
// The library looks up the host's watcher and its own bus connection side by side; when
// the watcher's answer comes first it exports the item but never registers it, and the
// icon stays away until the host restarts. So a while after a watcher appears, an item
// the watcher does not list is registered with it from here, a few times at most.
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <atomic>

#include "base/log.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/tray_state.h"

namespace wux::platform::gtk {
namespace {

constexpr std::string_view kTarget = "wux_agent_desktop_lib::platform::gtk";

// Indicator ids become D-Bus object paths: keep to letters, digits and '-'/'_'.
std::string safe_id(const std::string& id) {
  std::string out;
  for (char c : id) out.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_');
  return out.empty() ? "tray" : out;
}

// A StatusNotifier item opens its menu on any click; the host decides, not the item, so
// the left-click choice is only recorded.
class GtkTray final : public RecordedTray, public std::enable_shared_from_this<GtkTray> {
 public:
  GtkTray(GtkApp& app, TrayConfig cfg) : RecordedTray(std::move(cfg)), app_(app) {}
  ~GtkTray() override {
    if (watch_) g_bus_unwatch_name(watch_);
    if (check_) g_source_remove(check_);
    if (cancel_) {
      g_cancellable_cancel(cancel_);
      g_object_unref(cancel_);
    }
    if (indicator_) g_object_unref(indicator_);
    if (bus_) g_object_unref(bus_);
  }

  Status create() {
    std::string icon_name = "application-x-executable";
    std::string theme_path;
    if (auto p = write_icon()) {
      theme_path = p->first;
      icon_name = p->second;
    }
    indicator_ = app_indicator_new_with_path(safe_id(cfg_.id).c_str(), icon_name.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             theme_path.empty() ? nullptr : theme_path.c_str());
    if (!indicator_) return Err("the tray icon could not be created");
    app_indicator_set_title(indicator_, cfg_.tooltip.empty() ? app_.name().c_str() : cfg_.tooltip.c_str());
    if (cfg_.title) app_indicator_set_label(indicator_, cfg_.title->c_str(), nullptr);
    render();
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // The library uses the process's one session connection; so does the check.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_) {
      cancel_ = g_cancellable_new();
      watch_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                              on_watcher_vanished, new std::weak_ptr<GtkTray>(weak_from_this()),
                                              delete_weak);
    }
    return Ok();
  }

  Status set_menu(std::shared_ptr<Menu> menu) override {
    {
      std::lock_guard l(m_);
      cfg_.menu = std::move(menu);
    }
    schedule_render();
    return Ok();
  }
  Status set_tooltip(std::string_view text) override {
    std::string t(text);
    {
      std::lock_guard l(m_);
      cfg_.tooltip = t;
    }
    std::weak_ptr<GtkTray> weak = shared_from_this();
    app_.post([weak, t] {
      if (auto self = weak.lock(); self && self->indicator_) app_indicator_set_title(self->indicator_, t.c_str());
    });
    return Ok();
  }

  Status set_icon(std::optional<std::vector<std::uint8_t>> rgba, std::uint32_t w, std::uint32_t h) override {
    {
      std::lock_guard l(m_);
      cfg_.icon_rgba = std::move(rgba);
      cfg_.icon_width = w;
      cfg_.icon_height = h;
    }
    std::weak_ptr<GtkTray> weak = shared_from_this();
    app_.post([weak] {
      auto self = weak.lock();
      if (!self || !self->indicator_) return;
      if (auto p = self->write_icon()) {
        app_indicator_set_icon_theme_path(self->indicator_, p->first.c_str());
        app_indicator_set_icon_full(self->indicator_, p->second.c_str(), self->app_.name().c_str());
      } else {
        app_indicator_set_icon_full(self->indicator_, "application-x-executable", self->app_.name().c_str());
      }
    });
    return Ok();
  }
  Status set_title(std::optional<std::string> title) override {
    {
      std::lock_guard l(m_);
      cfg_.title = title;
    }
    std::weak_ptr<GtkTray> weak = shared_from_this();
    app_.post([weak, t = title.value_or("")] {
      if (auto self = weak.lock(); self && self->indicator_) app_indicator_set_label(self->indicator_, t.c_str(), nullptr);
    });
    return Ok();
  }
  Status set_visible(bool v) override {
    std::weak_ptr<GtkTray> weak = shared_from_this();
    app_.post([weak, v] {
      if (auto self = weak.lock(); self && self->indicator_)
        app_indicator_set_status(self->indicator_, v ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    });
    return Ok();
  }

 private:
  static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
  // Checks after the watcher appears, and the wait before each (and for each answer).
  static constexpr int kChecks = 3;
  // Checks that found the item not yet exported (a busy main loop has not built its menu)
  // do not count among those, up to this many.
  static constexpr int kExportWaits = 20;
  static constexpr guint kCheckAfterSeconds = 3;

  static void delete_weak(gpointer p) { delete static_cast<std::weak_ptr<GtkTray>*>(p); }
  static std::shared_ptr<GtkTray> lock(gpointer p) { return static_cast<std::weak_ptr<GtkTray>*>(p)->lock(); }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto self = lock(data);
    if (!self) return;
    self->watcher_ = owner;
    self->checks_ = 0;
    self->export_waits_ = 0;
    self->arm_check();
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto self = lock(data);
    if (!self) return;
    self->watcher_.clear();
    if (self->check_) g_source_remove(self->check_);
    self->check_ = 0;
  }

  // On the real clock: the wait is for the bus, not for the app's time. A wait for the item's
  // export does not count among the checks.
  void arm_check(bool counted = true) {
    if (check_) g_source_remove(check_);
    check_ = 0;
    if (watcher_.empty() || (counted && checks_ >= kChecks)) return;
    if (counted) ++checks_;
    check_ = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kCheckAfterSeconds,
        [](gpointer p) -> gboolean {
          if (auto self = lock(p)) {
            self->check_ = 0;
            self->check_listed();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<GtkTray>(weak_from_this()), delete_weak);
  }

  // The item's object path, as the library exports it: its menu lives beneath it.
  std::string item_path() const {
    std::string path;
    GObject* server = nullptr;
    g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
    if (server) {
      gchar* menu = nullptr;
      g_object_get(server, "dbus-object", &menu, nullptr);
      if (menu) path = menu;
      g_free(menu);
      g_object_unref(server);
    }
    constexpr std::string_view kMenu = "/Menu";
    if (path.size() > kMenu.size() && path.ends_with(kMenu)) path.resize(path.size() - kMenu.size());
    return path;
  }

  void check_listed() {
    if (watcher_.empty()) return;
    g_dbus_connection_call(bus_, watcher_.c_str(), "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcher, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, kCheckAfterSeconds * 1000, cancel_, on_listed,
                           new std::weak_ptr<GtkTray>(weak_from_this()));
  }

  static void on_listed(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<std::weak_ptr<GtkTray>> weak(static_cast<std::weak_ptr<GtkTray>*>(data));
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    auto self = weak->lock();
    if (!self) {
      if (reply) g_variant_unref(reply);
      if (err) g_error_free(err);
      return;
    }
    if (!reply) {
      // A watcher too busy to answer is asked again later.
      g_error_free(err);
      self->arm_check();
      return;
    }
    self->register_unless_listed(reply);
    g_variant_unref(reply);
  }

  // Watchers list an item as its connection's name, with or without its path. With its path
  // it is this icon only at this icon's path: the process's other icons share the name.
  void register_unless_listed(GVariant* reply) {
    const std::string me = g_dbus_connection_get_unique_name(bus_);
    const std::string path = item_path();
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool listed = false;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
      gsize n = 0;
      const gchar** items = g_variant_get_strv(value, &n);
      for (gsize i = 0; i < n && !listed; ++i) {
        std::string_view item = items[i];
        listed = item == me || (!path.empty() && item.size() == me.size() + path.size() && item.starts_with(me) &&
                                item.substr(me.size()) == path);
      }
      g_free(items);
    }
    g_variant_unref(value);
    if (listed) return;
    if (path.empty()) {
      if (export_waits_ < kExportWaits) {
        ++export_waits_;
        arm_check(false);
      }
      return;
    }
    log::info(kTarget, "the tray icon is not listed by the status notifier host; registering it again");
    g_dbus_connection_call(bus_, watcher_.c_str(), "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_, nullptr,
                           nullptr);
    arm_check();
  }

  void schedule_render() {
    std::weak_ptr<GtkTray> weak = weak_from_this();
    app_.post([weak] {
      if (auto self = weak.lock()) self->render();
    });
  }

  // Main thread. AppIndicator shows nothing without a menu, so an empty one stands in.
  void render() {
    std::shared_ptr<Menu> menu;
    {
      std::lock_guard l(m_);
      menu = cfg_.menu;
    }
    if (menu) {
      std::weak_ptr<GtkTray> weak = weak_from_this();
      GtkApp* app = &app_;
      menu->watch([weak, app] {
        app->post([weak] {
          if (auto self = weak.lock()) self->render();
        });
      });
    }
    std::weak_ptr<GtkTray> weak = weak_from_this();
    GtkWidget* gm = build_gtk_menu(
        menu ? *menu : Menu{},
        [weak](const std::string& item) {
          auto self = weak.lock();
          if (!self) return;
          std::function<void(const std::string&)> cb;
          {
            std::lock_guard l(self->m_);
            cb = self->cfg_.on_menu;
          }
          if (cb) cb(item);
        },
        [app = &app_](const std::string& what) { app->predefined_action(what); });
    app_indicator_set_menu(indicator_, GTK_MENU(gm));
  }

  // The icon as a PNG in a folder of our own, named afresh so the host does not show a
  // cached older image.
  std::optional<std::pair<std::string, std::string>> write_icon() {
    const std::vector<std::uint8_t>* rgba = nullptr;
    std::uint32_t w = 0, h = 0;
    if (cfg_.icon_rgba && !cfg_.icon_rgba->empty()) {
      rgba = &*cfg_.icon_rgba;
      w = cfg_.icon_width ? cfg_.icon_width : 32;
      h = cfg_.icon_height ? cfg_.icon_height : 32;
    } else if (!app_.context().default_icon_rgba.empty()) {
      rgba = &app_.context().default_icon_rgba;
      w = app_.context().default_icon_width ? app_.context().default_icon_width : 32;
      h = app_.context().default_icon_height ? app_.context().default_icon_height : 32;
    }
    if (!rgba || w == 0 || h == 0 || rgba->size() != static_cast<std::size_t>(w) * h * 4) return std::nullopt;
    std::string dir = app_.folders().cache.empty() ? std::string() : app_.folders().cache + "/tray";
    if (dir.empty()) return std::nullopt;
    g_mkdir_with_parents(dir.c_str(), 0700);
    static std::atomic<int> counter{0};
    const std::string name = fmt::format("wux-tray-{}-{}", safe_id(cfg_.id), counter++);
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgba->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(w),
                                             static_cast<int>(h), static_cast<int>(w * 4), nullptr, nullptr);
    GError* err = nullptr;
    const std::string path = dir + "/" + name + ".png";
    const bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!ok) {
      log::warn(kTarget, "failed to write the tray icon {}: {}", path, err ? err->message : "unknown error");
      if (err) g_error_free(err);
      return std::nullopt;
    }
    return std::make_pair(dir, name);
  }

  GtkApp& app_;
  AppIndicator* indicator_ = nullptr;
  // Main thread only.
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  guint watch_ = 0;
  guint check_ = 0;
  int checks_ = 0;
  int export_waits_ = 0;
  std::string watcher_;
};

}  // namespace

Result<TrayRef> make_tray(GtkApp& app, TrayConfig cfg) {
  auto t = std::make_shared<GtkTray>(app, std::move(cfg));
  WUX_TRY(t->create());
  return TrayRef(t);
}

}  // namespace wux::platform::gtk
