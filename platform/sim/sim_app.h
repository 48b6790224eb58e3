#pragma once
// The simulation backend: a main loop that the caller pumps, windows with state, injected
// events, scripted monitors and a virtual clock. Pages are observers of what the
// framework delivers to a window.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core.h"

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
  std::vector<std::shared_ptr<SimTray>> sim_trays() const;
  Status set_app_menu(std::shared_ptr<Menu> menu) override;

  // Events to pages (fail once when told to).
  Status emit(std::string_view event, const json& payload) override;
  Status emit_to(std::string_view label, std::string_view event, const json& payload) override;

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
  void destroy_window(std::string_view label);

  // Page observers receive every event and channel message delivered to a window.
  using Observer = std::function<void(const PageMessage&)>;
  int add_observer(Observer o);
  void remove_observer(int id);
  std::vector<PageMessage> delivered() const;
  void clear_delivered();

 protected:
  void deliver_event(const std::string& label, std::string_view event, const std::string& payload_json) override;
  void deliver_channel(const std::string& label, std::uint32_t id, std::string_view data, bool binary) override;
  void quit_loop(int code) override;

 private:
  void deliver(PageMessage m);
  mutable std::mutex qm_;
  std::condition_variable qcv_;
  std::deque<std::function<void()>> queue_;
  std::thread::id main_id_;
  bool quit_ = false;
  int code_ = 0;

  mutable std::mutex wm_;
  std::map<std::string, std::shared_ptr<SimWindow>, std::less<>> windows_;
  std::vector<Monitor> monitors_;
  std::vector<std::shared_ptr<SimTray>> sim_trays_;
  std::map<FailPoint, std::string> failures_;
  std::atomic<int> activations_{0};

  mutable std::mutex om_;
  std::map<int, Observer> observers_;
  int next_observer_ = 1;
  std::vector<PageMessage> delivered_;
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

  // Test-side controls.
  void set_minimized(bool m);
  void set_focused(bool f);
  void set_scale(double s);
  void fail_scale(bool f) { fail_scale_ = f; }
  bool destroyed() const { return destroyed_; }
  LogicalSize logical_size() const;
  const WindowConfig& config() const { return cfg_; }
  std::string title() const;
  void mark_destroyed() { destroyed_ = true; }

 private:
  Status alive() const;
  SimApp& app_;
  WindowConfig cfg_;
  mutable std::mutex m_;
  bool visible_, minimized_ = false, focused_ = false, maximizable_;
  double scale_ = 1.0;
  bool fail_scale_ = false;
  LogicalSize size_;
  PhysicalPosition pos_;
  std::string title_;
  std::atomic<bool> destroyed_{false};
};

class SimTray final : public Tray {
 public:
  SimTray(SimApp& app, TrayConfig cfg) : app_(app), cfg_(std::move(cfg)) {}
  const std::string& id() const override { return cfg_.id; }
  Status set_menu(std::shared_ptr<Menu> menu) override;
  std::shared_ptr<Menu> menu() const override;
  Status set_tooltip(std::string_view text) override;
  // Clicks a menu item as the user would.
  void click(const std::string& item);
  std::string tooltip() const;
  bool has_icon() const;
  std::optional<std::string> title() const;

 private:
  SimApp& app_;
  mutable std::mutex m_;
  TrayConfig cfg_;
};

}  // namespace wux::platform::sim
