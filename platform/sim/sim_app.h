#pragma once
// The simulation backend: a main loop that the caller pumps, windows with state, injected
// events, scripted monitors and a virtual clock. Pages are observers of what the
// framework delivers to a window.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core.h"
#include "platform/tray_state.h"
#include "platform/window_registry.h"

namespace wux::platform::sim {

// What the framework sent to a page.
struct PageMessage {
  enum class Kind { Event, Channel } kind = Kind::Event;
  std::string window;
  std::string event;         // Event
  std::string payload_json;  // Event
  std::uint32_t channel = 0; // Channel
  std::string data;          // Channel
  bool binary = false;       // Channel
  std::uint64_t ticket = 0;  // Event: the page takes it first and says when it heard it
};

class SimWindow;
class SimTray;

// What the simulated desktop can be told to fail once (the next such call fails).
enum class FailPoint { Emit, Show, Hide, CreateWindow, Tray, Menu };

// Longest real time an advance of the virtual clock waits for one worker timer to finish.
inline constexpr std::chrono::milliseconds kTimerWait{60'000};

class SimApp final : public CoreApp {
 public:
  SimApp(std::shared_ptr<const Context> ctx, std::vector<std::string> args, Folders folders,
         std::shared_ptr<Clock> clock, std::string invoke_key);
  ~SimApp() override;

  // Loop. The thread that calls run() (or constructs the app, for pump()) is the main thread.
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  // Runs the tasks queued now; returns how many ran.
  std::size_t pump();
  // Pumps until pred() holds or `real_timeout` passes; true when it held.
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds real_timeout);
  // Blocks running tasks until the loop is quit; returns the exit code.
  int run_loop() override;
  bool quit() const;
  void adopt_main_thread();

  // Windows
  WindowRef window(std::string_view label) const override;
  std::vector<WindowRef> windows() const override;
  Result<WindowRef> create_window(const WindowConfig& cfg) override;
  std::optional<Monitor> primary_monitor() const override;
  std::vector<Monitor> monitors() const override;
  void set_monitors(std::vector<Monitor> m);
  std::shared_ptr<SimWindow> sim_window(std::string_view label) const;

  // Trays and the application menu
  Result<TrayRef> create_tray(TrayConfig cfg) override;
  // Clicks a tray menu item as the user would.
  bool click_tray_item(std::string_view tray_id, const std::string& item_id);
  bool remove_tray(std::string_view id) override;
  // Clicks the tray icon itself.
  bool click_tray_icon(std::string_view tray_id);
  // What a tray shows: {"id", "tooltip", "title", "visible", "icon": {"width","height"}|null, "menu"}.
  std::optional<ordered_json> tray_state(std::string_view tray_id) const;

  // The simulated pointer, physical desktop coordinates; a window being dragged follows it.
  Result<PhysicalPosition> cursor_position() const override;
  void move_pointer(PhysicalPosition p);
  void release_pointer();

  std::vector<std::shared_ptr<SimTray>> sim_trays() const;
  Status set_app_menu(std::shared_ptr<Menu> menu) override;

  // Events to pages (fail once when told to).
  Result<std::uint64_t> emit_tracked(std::string_view label, std::string_view event, const json& payload,
                                     PageDelivery d) override;
  Status emit(std::string_view event, const json& payload) override;
  Status emit_to(std::string_view label, std::string_view event, const json& payload) override;
  Status emit_ordered(std::string_view event, const ordered_json& payload) override;
  Status emit_to_ordered(std::string_view label, std::string_view event, const ordered_json& payload) override;

  // Failures: the next call of that kind fails with `text`.
  void fail_next(FailPoint what, std::string text);
  std::optional<std::string> take_failure(FailPoint what);

  void activate() override { activations_++; }
  int activations() const { return activations_; }

  // Injected events (main thread).
  void inject_resize(std::string_view label, std::uint32_t w, std::uint32_t h);
  void inject_move(std::string_view label, std::int32_t x, std::int32_t y);
  // Close button: the window closes (and is destroyed) unless the handler prevents it.
  void inject_close_request(std::string_view label);
  void inject_focus(std::string_view label, bool focused);
  // As a window manager answers a show or a raise: a visible, unminimised window that is not
  // focused yet takes the focus, from any other window, each change a focus event.
  void grant_focus(std::string_view label);
  void destroy_window(std::string_view label);

  // Page observers receive every event and channel message delivered to a window.
  using Observer = std::function<void(const PageMessage&)>;
  int add_observer(Observer o);
  void remove_observer(int id);
  std::vector<PageMessage> delivered() const;
  void clear_delivered();
  // The page of `label` runs its script again (or stops, as a page stuck in a loop): what
  // was sent to it meanwhile reaches it now, in order (main thread).
  void set_page_runs(std::string_view label, bool runs);

 protected:
  void deliver_event(const std::string& label, std::string_view event, const std::string& payload_json,
                     std::uint64_t ticket) override;
  void deliver_channel(const std::string& label, std::uint32_t id, std::string_view data, bool binary) override;
  void quit_loop(int code) override;

 private:
  void deliver(PageMessage m);
  // As the page's script does: an event that asks is taken first, and heard once delivered.
  void to_page(PageMessage m);
  mutable std::mutex qm_;
  std::condition_variable qcv_;
  std::deque<std::function<void()>> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), read by a loop polling before it sleeps
  std::thread::id main_id_;
  bool quit_ = false;
  int code_ = 0;

  WindowRegistry<SimWindow> windows_;
  mutable std::mutex wm_;
  std::vector<Monitor> monitors_;
    PhysicalPosition pointer_{0, 0};
  std::vector<std::shared_ptr<SimTray>> sim_trays_;
  std::map<FailPoint, std::string> failures_;
  std::atomic<int> activations_{0};

  mutable std::mutex om_;
  std::map<int, Observer> observers_;
  int next_observer_ = 1;
  std::vector<PageMessage> delivered_;
  std::size_t delivered_bytes_ = 0;
  static constexpr std::size_t kDeliveredKept = 100000;
  static constexpr std::size_t kDeliveredBytes = 32u << 20;
};

class SimWindow final : public Window {
 public:
  SimWindow(SimApp& app, const WindowConfig& cfg, double scale);
  const std::string& label() const override { return cfg_.label; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status close() override;
  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_focused() const override;
  Result<double> scale_factor() const override;
  Result<PhysicalSize> inner_size() const override;
  Result<PhysicalPosition> outer_position() const override;
  Status set_size(LogicalSize size) override;
  Status set_position(PhysicalPosition pos) override;
  Status set_position_logical(LogicalPosition pos) override;
  Status set_maximizable(bool on) override;
  Result<bool> is_maximizable() const override;
  Status set_title(std::string_view title) override;
  TitlebarButtons* titlebar_buttons() const override;
  Status minimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Status start_dragging() override;
  Status set_focusable(bool on) override;
  Status set_resizable(bool on) override;
  Result<WindowFlags> flags() const override;
  Result<std::string> current_title() const override;
  Result<std::string> theme() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalPosition> inner_position() const override;
  Status print() override;
  Status toggle_devtools() override;
  Status popup_menu(std::shared_ptr<Menu> menu, std::optional<PhysicalPosition> at) override;
  Status set_menu(std::shared_ptr<Menu> menu) override;

  // The modelled state the control socket reads.
  ordered_json state() const;
  // The context menu now shown (cleared by a click or the next popup) and the window menu.
  std::shared_ptr<Menu> popup() const;
  std::shared_ptr<Menu> window_menu() const;
  void dismiss_popup();
  // A drag follows the pointer from where it started until the button goes up.
  void pointer_moved(PhysicalPosition p);
  void pointer_released();
  void set_theme(std::string t);
  // Whether the window manager would give this window the focus now.
  bool can_take_focus() const;

  // Test-side controls.
  void set_titlebar(std::shared_ptr<TitlebarButtons> t);
  // Show / hide requests fail with this text until it is cleared (empty).
  void fail_show(std::string text);
  void fail_hide(std::string text);
  void set_minimized(bool m);
  void set_focused(bool f);
  void set_scale(double s);
  void fail_scale(bool f) { fail_scale_ = f; }
  bool destroyed() const { return destroyed_; }
  LogicalSize logical_size() const;
  const WindowConfig& config() const { return cfg_; }
  std::string title() const;
  void mark_destroyed() { destroyed_ = true; }
  // The page: stopped after it ended too often; whether its script runs (a page stuck in a
  // loop takes nothing until it runs again).
  bool page_answers() const override;
  bool page_stopped() const { return page_stopped_; }
  bool page_runs() const { return page_runs_; }
  void set_page_stopped(bool on) { page_stopped_ = on; }
  // Keeps `m` for the page while its script does not run (oldest dropped past a bound);
  // false when it runs.
  bool hold_for_page(PageMessage& m);
  // What waited for the page, once it runs again; nothing, and it runs, once it ended.
  std::deque<PageMessage> set_page_runs(bool on);
  void page_died();

 private:
  Status alive() const;
  void post_focus();
  SimApp& app_;
  WindowConfig cfg_;
  mutable std::mutex m_;
  bool visible_, minimized_ = false, focused_ = false, maximizable_;
  double scale_ = 1.0;
  bool fail_scale_ = false;
  LogicalSize size_;
  PhysicalPosition pos_;
  std::string title_;
  std::shared_ptr<TitlebarButtons> titlebar_;
  std::string fail_show_, fail_hide_;
  WindowFlags flags_;
  std::string theme_ = "light";
  int prints_ = 0, drags_ = 0;
  bool devtools_ = false;
  std::optional<std::pair<PhysicalPosition, PhysicalPosition>> drag_;  // pointer, window at the start
  std::shared_ptr<Menu> popup_, window_menu_;
  std::optional<PhysicalPosition> popup_at_;
  std::atomic<bool> destroyed_{false};
  std::atomic<bool> page_stopped_{false}, page_runs_{true};
  std::deque<PageMessage> held_;  // under m_
  std::size_t held_bytes_ = 0;
};

// Titlebar buttons as plain frames, for the layout's tests.
class SimTitlebar final : public TitlebarButtons {
 public:
  std::optional<Rect> buttons[3];
  std::optional<Rect> container_frame;
  Rect window;
  std::optional<Rect> button(int which) const override { return which >= 0 && which < 3 ? buttons[which] : std::nullopt; }
  std::optional<Rect> container() const override { return container_frame; }
  Rect window_frame() const override { return window; }
  void set_container_frame(Rect r) override { container_frame = r; }
  void set_button_origin(int which, double x, double y) override {
    if (which >= 0 && which < 3 && buttons[which]) {
      buttons[which]->x = x;
      buttons[which]->y = y;
    }
  }
};

// The menu tree as the control socket shows it.
ordered_json menu_json(const Menu& m, int depth = 0);

class SimTray final : public RecordedTray {
 public:
  SimTray(SimApp& app, TrayConfig cfg) : RecordedTray(std::move(cfg)), app_(app) {}
  Status set_menu(std::shared_ptr<Menu> menu) override;
  Status set_tooltip(std::string_view text) override {
    std::lock_guard l(m_);
    cfg_.tooltip = std::string(text);
    return Ok();
  }
  // Clicks a menu item as the user would.
  void click(const std::string& item) {
    std::function<void(const std::string&)> cb;
    {
      std::lock_guard l(m_);
      cb = cfg_.on_menu;
    }
    if (cb) cb(item);
  }
  std::string tooltip() const {
    std::lock_guard l(m_);
    return cfg_.tooltip;
  }
  bool has_icon() const {
    std::lock_guard l(m_);
    return cfg_.icon_rgba.has_value() && !cfg_.icon_rgba->empty();
  }
  std::optional<std::string> title() const {
    std::lock_guard l(m_);
    return cfg_.title;
  }
  Status set_icon(std::optional<std::vector<std::uint8_t>> rgba, std::uint32_t w, std::uint32_t h) override {
    std::lock_guard l(m_);
    cfg_.icon_rgba = std::move(rgba);
    cfg_.icon_width = w;
    cfg_.icon_height = h;
    return Ok();
  }
  Status set_title(std::optional<std::string> title) override {
    std::lock_guard l(m_);
    cfg_.title = std::move(title);
    return Ok();
  }
  Status set_visible(bool v) override {
    std::lock_guard l(m_);
    visible_ = v;
    return Ok();
  }
  void click_icon() {
    std::function<void()> cb;
    {
      std::lock_guard l(m_);
      cb = cfg_.on_click;
    }
    if (cb) cb();
  }
  ordered_json state() const {
    std::lock_guard l(m_);
    ordered_json j{{"id", cfg_.id}, {"tooltip", cfg_.tooltip}, {"title", cfg_.title ? ordered_json(*cfg_.title) : ordered_json(nullptr)},
                   {"visible", visible_}, {"menuOnLeftClick", cfg_.menu_on_left_click}};
    j["icon"] = cfg_.icon_rgba ? ordered_json{{"width", cfg_.icon_width}, {"height", cfg_.icon_height}} : ordered_json(nullptr);
    j["menu"] = cfg_.menu ? menu_json(*cfg_.menu) : ordered_json(nullptr);
    return j;
  }

 private:
  SimApp& app_;
  bool visible_ = true;
};

}  // namespace wux::platform::sim
