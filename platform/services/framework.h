#pragma once
// The framework's own command areas as services: app, event, path, window, webview, menu,
// tray, image, resources. Each answers the commands that map onto operations the framework
// has; every other command of the area gets the framework's not-found refusal.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/core.h"

namespace wux::platform {

template <class S>
class ServiceTable;

// The version of our framework layer, answered by `plugin:app|framework_version`.
inline constexpr const char* kFrameworkVersion = "1.0.0";

// The refusal of a command that would change another window than the caller's.
inline std::string foreign_window(std::string_view label) {
  return fmt::format("a page changes only its own window, not `{}`", label);
}

// A listener a page registered: its id, and the page connection that holds it (as
// Invocation::page; 0 for a window's own page).
struct PageListener {
  std::uint32_t id;
  std::uintptr_t page;
};
// window -> event -> listeners
using PageListeners = std::map<std::string, std::map<std::string, std::vector<PageListener>>>;
// Drops the caller's own listener `id` of `event`; another page's stays.
void drop_listener(PageListeners& reg, const Invocation& inv, const std::string& event, std::uint64_t id);
// Drops every listener the gone page held.
void drop_page_listeners(PageListeners& reg, const GonePage& page);

class AppAreaService final : public Service {
 public:
  std::string name() const override { return "app"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
  void window_closed(CoreApp& app, const std::string& label) override;
  void page_gone(CoreApp& app, const GonePage& page) override;

 private:
  static const ServiceTable<AppAreaService>& commands();
  // Page listeners of application events (none of which Linux raises), per page.
  std::mutex m_;
  std::uint32_t next_ = 1;
  PageListeners listeners_;
};

// Listener registrations of the pages. Delivery itself goes to every window's page, which
// hands each event to its own listeners; the registry answers listen and unlisten, and says
// which windows have a page listening for an event.
// Listeners one page may hold at once.
inline constexpr std::size_t kMaxListenersPerPage = 10000;

class EventAreaService final : public Service {
 public:
  std::string name() const override { return "event"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
  // Registered listeners of a window for an event (tests).
  std::size_t listeners(const std::string& window, const std::string& event) const;
  // Whether a page of `window` listens for `event` now.
  bool listening(const std::string& window, const std::string& event) const {
    return listeners(window, event) > 0;
  }
  // Called on the main thread, right after a page of `window` began listening for `event`
  // (before its call is answered).
  using ListenHook = std::function<void(CoreApp& app, const std::string& window)>;
  void on_listen(std::string event, ListenHook hook);
  // A page's listeners go with the page, and with its window.
  void page_gone(CoreApp& app, const GonePage& page) override;
  void window_closed(CoreApp& app, const std::string& label) override;

 private:
  static const ServiceTable<EventAreaService>& commands();
  mutable std::mutex m_;
  std::uint32_t next_ = 1;
  PageListeners reg_;
  std::map<std::string, std::vector<ListenHook>> hooks_;
};

class PathAreaService final : public Service {
 public:
  std::string name() const override { return "path"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
};

class WindowAreaService final : public Service {
 public:
  std::string name() const override { return "window"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
};

class WebviewAreaService final : public Service {
 public:
  std::string name() const override { return "webview"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
};

class TrayAreaService final : public Service {
 public:
  std::string name() const override { return "tray"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
};

// Menus built by pages: shown as the application menu, a window's menu, a context menu or a
// tray's menu; item clicks reach the owning page as the event "menu://click" {"id"}.
class MenuAreaService final : public Service {
 public:
  std::string name() const override { return "menu"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
};

// Images from RGBA, from image file bytes or from a file in the fs scope or the assets.
class ImageAreaService final : public Service {
 public:
  std::string name() const override { return "image"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
};

// `close` releases one resource of the calling page; a closed window releases all of its.
class ResourcesAreaService final : public Service {
 public:
  std::string name() const override { return "resources"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
  void window_closed(CoreApp& app, const std::string& label) override;
};

// The tray commands over page-made icons (new, remove_by_id, set_*).
void add_tray_icon_commands(ServiceTable<TrayAreaService>& t);

// Areas whose commands work on page-made resources (menus, images) that this layer does not
// keep: registered so the area exists, every command answers not-found.
class EmptyAreaService final : public Service {
 public:
  explicit EmptyAreaService(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }

 private:
  std::string name_;
};

// Event names: alphanumerics, '-', '/', ':' and '_', not empty.
bool valid_event_name(std::string_view name);

std::vector<std::unique_ptr<Service>> make_framework_services();

}  // namespace wux::platform
