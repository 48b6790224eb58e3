#pragma once
// The desktop framework as the system sees it: one application with windows by label,
// an event loop on the main thread, events to pages, menus, a tray, managed state,
// folders and an async runtime. Backends (sim/, gtk/) implement it; code above
// never knows which one runs.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/image.h"
#include "platform/menu.h"
#include "platform/runtime.h"
#include "platform/titlebar_buttons.h"

namespace wux::platform {

struct LogicalSize {
  double width = 0, height = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
};
struct LogicalPosition {
  double x = 0, y = 0;
};

struct Monitor {
  std::string name;
  PhysicalSize size;
  PhysicalPosition position;
  double scale_factor = 1.0;
  // The part of the monitor that windows may use (without panels and docks), physical.
  PhysicalSize work_area_size;
  PhysicalPosition work_area_position;
};

// Settings a window is created with.
struct WindowConfig {
  std::string label;
  std::string url = "index.html";
  std::string title;
  double width = 800, height = 600;
  std::optional<double> x, y;
  bool center = false;
  bool visible = true;
  bool hidden_title = false;
  bool overlay_titlebar = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true, focus = true, focusable = true;
  bool transparent = false, always_on_top = false, skip_taskbar = false;
  bool drag_drop = true;
  bool visible_on_all_workspaces = false;
  // A click that activates the window also reaches its content (a no-op where the
  // backend has no such distinction).
  bool accept_first_mouse = false;
};

// A window's state flags as one query.
struct WindowFlags {
  bool maximized = false, fullscreen = false, resizable = true, minimizable = true, closable = true;
  bool decorated = true, enabled = true, always_on_top = false, focusable = true;
};

class Window {
 protected:
  static Status unsupported() { return Err("not supported by this desktop backend"); }

 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status close() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Status set_size(LogicalSize size) = 0;
  virtual Status set_position(PhysicalPosition pos) = 0;
  virtual Status set_position_logical(LogicalPosition pos) = 0;
  virtual Status set_maximizable(bool on) = 0;
  virtual Result<bool> is_maximizable() const = 0;
  virtual Status set_title(std::string_view title) = 0;

  // ---- what a custom title bar and a frameless window need ----
  // Defaults answer that the backend has no such operation.
  virtual Status minimize() { return unsupported(); }
  virtual Status maximize() { return unsupported(); }
  virtual Status unmaximize() { return unsupported(); }
  // Moves the window with the pointer while its button stays down (the press that called it).
  virtual Status start_dragging() { return unsupported(); }
  virtual Status set_focusable(bool) { return unsupported(); }
  virtual Status set_resizable(bool) { return unsupported(); }
  virtual Result<WindowFlags> flags() const { return Err(unsupported().error()); }
  virtual Result<std::string> current_title() const { return Err(unsupported().error()); }
  // "light" or "dark", as the desktop's theme says.
  virtual Result<std::string> theme() const { return Err(unsupported().error()); }
  virtual Result<PhysicalSize> outer_size() const { return inner_size(); }
  virtual Result<PhysicalPosition> inner_position() const { return outer_position(); }
  // The webview's print dialog and developer tools.
  virtual Status print() { return unsupported(); }
  virtual Status toggle_devtools() { return unsupported(); }
  // Shows `menu` at the pointer (or at `at`, physical, relative to the window); item
  // activations reach menu->on_item.
  virtual Status popup_menu(std::shared_ptr<Menu>, std::optional<PhysicalPosition>) { return unsupported(); }
  // The window's own menu bar; null removes it.
  virtual Status set_menu(std::shared_ptr<Menu>) { return unsupported(); }
  // Gives the page's web view the keyboard focus in its window again, after the window was
  // brought forward from outside the application. Without a web view widget there is
  // nothing to give it to.
  virtual Status focus_web_view() { return Ok(); }
  // Whether the window's page can be asked something now: not while its page has ended and
  // stays stopped, nor once it left a question untaken past its bound, until it is heard
  // from again. A page on its way (loading, or loading again after its end) can: what is
  // sent waits for it.
  virtual bool page_answers() const { return true; }

  // Platform handle of the native window, if the backend has one (an opaque pointer).
  virtual void* native_handle() const { return nullptr; }
  // The standard titlebar buttons where the platform has them (none on Linux).
  virtual TitlebarButtons* titlebar_buttons() const { return nullptr; }
};
using WindowRef = std::shared_ptr<Window>;

// Window events the framework delivers to the window-event handler.
struct WindowEvent {
  enum class Kind { Resized, Moved, CloseRequested, Destroyed, Focused, ScaleFactorChanged, Other };
  Kind kind = Kind::Other;
  PhysicalSize size;          // Resized
  PhysicalPosition position;  // Moved
  bool focused = false;       // Focused
  // CloseRequested: calling prevent() keeps the window open.
  std::shared_ptr<bool> prevented = std::make_shared<bool>(false);
  void prevent() const { *prevented = true; }
};

// Application run events.
struct RunEvent {
  enum class Kind { Ready, ExitRequested, Reopen, Exit, Other };
  Kind kind = Kind::Other;
  std::optional<int> exit_code;  // ExitRequested
  // ExitRequested: an exit the system asked for (SIGTERM, SIGINT: a logout or a service
  // manager). It is not held by an exit gate and cannot be prevented; handlers only see it.
  bool permitted = false;
  bool has_visible_windows = false;  // Reopen
  std::shared_ptr<bool> prevented = std::make_shared<bool>(false);
  void prevent_exit() const { *prevented = true; }
};

// The framework's exit code for a restart.
inline constexpr int kRestartCode = 2147483647;

// An IPC channel created by a page; messages go back to that page.
class Channel;
using ChannelRef = std::shared_ptr<Channel>;

class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::uint32_t id() const = 0;
  virtual Status send_binary(std::string_view bytes) = 0;
  virtual Status send_text(std::string_view text) = 0;
};

struct Folders {
  std::string home, data, cache, log, download, config, runtime;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::optional<std::string> title;
  std::optional<std::vector<std::uint8_t>> icon_rgba;  // 32x32 RGBA
  std::uint32_t icon_width = 0, icon_height = 0;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu;
  // A click on the icon itself (where the desktop reports one).
  std::function<void()> on_click;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_menu(std::shared_ptr<Menu> menu) = 0;
  virtual std::shared_ptr<Menu> menu() const = 0;
  virtual Status set_tooltip(std::string_view text) = 0;
  // Page-made trays change more than the shell's own; defaults keep older backends building.
  virtual Status set_icon(std::optional<std::vector<std::uint8_t>> rgba, std::uint32_t width, std::uint32_t height) {
    return Err("not supported by this desktop backend");
  }
  virtual Status set_title(std::optional<std::string> title) { return Err("not supported by this desktop backend"); }
  virtual Status set_visible(bool visible) { return Err("not supported by this desktop backend"); }
  virtual Status set_menu_on_left_click(bool on) { return Err("not supported by this desktop backend"); }
  virtual Status set_on_menu(std::function<void(const std::string& item_id)> fn) {
    return Err("not supported by this desktop backend");
  }
  virtual Status set_on_click(std::function<void()> fn) { return Err("not supported by this desktop backend"); }
};
using TrayRef = std::shared_ptr<Tray>;

// A delayed main-thread task; cancel() before it ran keeps it from running.
class TimerHandle {
 public:
  void cancel() {
    cancelled_->store(true);
    std::function<void()> f;
    {
      std::lock_guard l(m_);
      f = std::move(on_cancel_);
      on_cancel_ = nullptr;
    }
    if (f) f();
  }
  bool cancelled() const { return cancelled_->load(); }
  std::shared_ptr<std::atomic<bool>> flag() const { return cancelled_; }
  // Set by the backend: withdraws the pending timer so it holds nothing after a cancel.
  void on_cancel(std::function<void()> f) {
    std::lock_guard l(m_);
    on_cancel_ = std::move(f);
  }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex m_;
  std::function<void()> on_cancel_;
};
using TimerRef = std::shared_ptr<TimerHandle>;

class App {
 public:
  virtual ~App() = default;

  // ---- event loop ----
  // Runs fn on the main thread later; safe from any thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
  // Runs fn on the main thread once `delay` has passed on the application's clock. On the
  // virtual clock it fires in due order with the runtime's other timers.
  virtual TimerRef post_after(Millis delay, std::function<void()> fn) {
    auto h = std::make_shared<TimerHandle>();
    auto flag = h->flag();
    const auto id = runtime().after_main(delay, [flag, fn = std::move(fn)] {
      if (!flag->load()) fn();
    });
    h->on_cancel([life = runtime().life(), id] { Runtime::cancel(life, id); });
    return h;
  }
  // Runs fn on the main thread and waits for it (runs at once when already there).
  template <class F>
  auto run_on_main(F fn) -> decltype(fn()) {
    if (on_main_thread()) return fn();
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut.get();
  }

  // ---- identity and folders ----
  virtual const std::string& name() const = 0;
  virtual const std::string& version() const = 0;
  virtual const std::string& identifier() const = 0;
  virtual const Folders& folders() const = 0;
  virtual const std::vector<std::string>& args() const = 0;

  // ---- windows ----
  virtual WindowRef window(std::string_view label) const = 0;
  virtual std::vector<WindowRef> windows() const = 0;
  virtual Result<WindowRef> create_window(const WindowConfig& cfg) = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;
  virtual std::vector<Monitor> monitors() const = 0;

  // ---- events to pages ----
  virtual Status emit(std::string_view event, const json& payload) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event, const json& payload) = 0;
  // As emit, keeping the payload's member order.
  virtual Status emit_ordered(std::string_view event, const ordered_json& payload) {
    return emit(event, json::parse(payload.dump()));
  }
  // As emit_to, keeping the payload's member order.
  virtual Status emit_to_ordered(std::string_view label, std::string_view event, const ordered_json& payload) {
    return emit_to(label, event, json::parse(payload.dump()));
  }
  // Asks the page of window `label` something it must take in time: `done(true)` once the
  // page took the event (its listeners run then), `done(false)` when `bound` passed first;
  // the page then drops it unheard, however late it comes to it. Main thread.
  virtual Status ask_page(std::string_view label, std::string_view event, const json& payload, Millis bound,
                          std::function<void(bool taken)> done) {
    WUX_TRY(emit_to(label, event, payload));
    if (done) done(true);
    return Ok();
  }

  // ---- menus and tray ----
  virtual Status set_app_menu(std::shared_ptr<Menu> menu) = 0;
  virtual std::shared_ptr<Menu> app_menu() const = 0;
  virtual Result<TrayRef> create_tray(TrayConfig cfg) = 0;
  virtual TrayRef tray_by_id(std::string_view id) const = 0;
  // Takes the tray icon away; false when there was none with that id.
  virtual bool remove_tray(std::string_view id) { return false; }
  // The pointer's position on the desktop, physical.
  virtual Result<PhysicalPosition> cursor_position() const { return Err("not supported by this desktop backend"); }
  // Decodes an image file's bytes within the limits of platform/image.h.
  virtual Result<Image> decode_image(std::string_view bytes) const { return decode_png(bytes); }

  // ---- application ----
  virtual void exit(int code) = 0;   // ends the loop after the exit request passes
  virtual void restart() = 0;        // exit with the restart code, then start again
  virtual void activate() {}         // bring the application to the front

  // ---- runtime ----
  virtual Runtime& runtime() = 0;

  // ---- managed state ----
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The area's state of this application, made on first use. State a part of the system
  // keeps for the whole process lives here, so that every application (each test's) has
  // its own and none leaks into the next.
  template <class T>
  std::shared_ptr<T> shared_state() {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it != state_.end()) return std::any_cast<std::shared_ptr<T>>(it->second);
    auto value = std::make_shared<T>();
    state_.emplace(std::type_index(typeid(T)), value);
    return value;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::any> state_;
};

}  // namespace wux::platform
