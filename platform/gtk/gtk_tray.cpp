// The tray icon through AppIndicator (StatusNotifierItem over D-Bus). Without a
// StatusNotifier host on the bus the library falls back to a GtkStatusIcon by itself.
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
    if (indicator_) g_object_unref(indicator_);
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
};

}  // namespace

Result<TrayRef> make_tray(GtkApp& app, TrayConfig cfg) {
  auto t = std::make_shared<GtkTray>(app, std::move(cfg));
  WUX_TRY(t->create());
  return TrayRef(t);
}

}  // namespace wux::platform::gtk
