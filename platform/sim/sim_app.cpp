#include "platform/sim/sim_app.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace wux::platform::sim {

Status SimTray::set_menu(std::shared_ptr<Menu> menu) {
  if (auto f = app_.take_failure(FailPoint::Menu)) return Err(*f);
  std::lock_guard l(m_);
  cfg_.menu = std::move(menu);
  return Ok();
}
std::shared_ptr<Menu> SimTray::menu() const {
  std::lock_guard l(m_);
  return cfg_.menu;
}
Status SimTray::set_tooltip(std::string_view text) {
  std::lock_guard l(m_);
  cfg_.tooltip = std::string(text);
  return Ok();
}
void SimTray::click(const std::string& item) {
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard l(m_);
    cb = cfg_.on_menu;
  }
  if (cb) cb(item);
}
std::string SimTray::tooltip() const {
  std::lock_guard l(m_);
  return cfg_.tooltip;
}
bool SimTray::has_icon() const {
  std::lock_guard l(m_);
  return cfg_.icon_rgba.has_value() && !cfg_.icon_rgba->empty();
}
std::optional<std::string> SimTray::title() const {
  std::lock_guard l(m_);
  return cfg_.title;
}

SimApp::SimApp(std::shared_ptr<const Context> ctx, std::vector<std::string> args, Folders folders,
               std::shared_ptr<Clock> clock, std::string invoke_key)
    : CoreApp(std::move(ctx), std::move(args), std::move(folders), std::move(clock), std::move(invoke_key)),
      main_id_(std::this_thread::get_id()) {
  // A menu bar of 25 logical points at the top, as a desktop panel would take.
  monitors_.push_back(Monitor{"sim-0", {2560, 1600}, {0, 0}, 2.0, {2560, 1550}, {0, 50}});
  // On the virtual clock, advancing serves the loop while a timer runs and between instants.
  runtime_->set_main_thread({[this](std::function<void()> fn) { post(std::move(fn)); },
                             [this] { return on_main_thread(); },
                             [this](const std::function<bool()>& pred) { pump_until(pred, kTimerWait); }});
}

SimApp::~SimApp() {
  // Tasks still running on the runtime may post to the loop; stop them first.
  runtime_.reset();
  close_all_channels();
}

void SimApp::adopt_main_thread() { main_id_ = std::this_thread::get_id(); }

void SimApp::post(std::function<void()> fn) {
  {
    std::lock_guard l(qm_);
    queue_.push_back(std::move(fn));
  }
  qcv_.notify_all();
}

bool SimApp::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

std::size_t SimApp::pump() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard l(qm_);
    now.swap(queue_);
  }
  for (auto& f : now) f();
  return now.size();
}

bool SimApp::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds real_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + real_timeout;
  for (;;) {
    pump();
    if (pred()) return true;
    std::unique_lock l(qm_);
    if (queue_.empty() && qcv_.wait_until(l, deadline) == std::cv_status::timeout && queue_.empty()) {
      l.unlock();
      return pred();
    }
  }
}

int SimApp::run_loop() {
  adopt_main_thread();
  post([this] {
    if (auto st = run_setup(); !st) {
      std::fprintf(stderr, "Failed to setup app: %s\n", st.error().c_str());
      std::fflush(stdout);
      std::_Exit(1);
    }
  });
  for (;;) {
    std::function<void()> f;
    {
      std::unique_lock l(qm_);
      qcv_.wait(l, [&] { return quit_ || !queue_.empty(); });
      if (quit_) return code_;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    f();
  }
}

bool SimApp::quit() const {
  std::lock_guard l(qm_);
  return quit_;
}

void SimApp::quit_loop(int code) {
  {
    std::lock_guard l(qm_);
    quit_ = true;
    code_ = code;
  }
  qcv_.notify_all();
}

WindowRef SimApp::window(std::string_view label) const { return sim_window(label); }

std::shared_ptr<SimWindow> SimApp::sim_window(std::string_view label) const {
  std::lock_guard l(wm_);
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->destroyed()) return nullptr;
  return it->second;
}

std::vector<WindowRef> SimApp::windows() const {
  std::lock_guard l(wm_);
  std::vector<WindowRef> out;
  for (auto& [k, w] : windows_)
    if (!w->destroyed()) out.push_back(w);
  return out;
}

Result<WindowRef> SimApp::create_window(const WindowConfig& cfg) {
  if (auto f = take_failure(FailPoint::CreateWindow)) return Err(*f);
  const double scale = primary_monitor() ? primary_monitor()->scale_factor : 1.0;
  std::lock_guard l(wm_);
  auto it = windows_.find(cfg.label);
  if (it != windows_.end() && !it->second->destroyed())
    return Err(fmt::format("a window with label `{}` already exists", cfg.label));
  auto w = std::make_shared<SimWindow>(*this, cfg, scale);
  windows_[cfg.label] = w;
  return WindowRef(w);
}

std::optional<Monitor> SimApp::primary_monitor() const {
  std::lock_guard l(wm_);
  if (monitors_.empty()) return std::nullopt;
  return monitors_.front();
}
std::vector<Monitor> SimApp::monitors() const {
  std::lock_guard l(wm_);
  return monitors_;
}
void SimApp::set_monitors(std::vector<Monitor> m) {
  std::lock_guard l(wm_);
  monitors_ = std::move(m);
}

Result<TrayRef> SimApp::create_tray(TrayConfig cfg) {
  if (auto f = take_failure(FailPoint::Tray)) return Err(*f);
  if (tray_by_id(cfg.id)) return Err(fmt::format("a tray icon with id `{}` already exists", cfg.id));
  auto t = std::make_shared<SimTray>(*this, std::move(cfg));
  {
    std::lock_guard l(wm_);
    sim_trays_.push_back(t);
  }
  add_tray(t);
  return TrayRef(t);
}

std::vector<std::shared_ptr<SimTray>> SimApp::sim_trays() const {
  std::lock_guard l(wm_);
  return sim_trays_;
}

Status SimApp::set_app_menu(std::shared_ptr<Menu> menu) {
  if (auto f = take_failure(FailPoint::Menu)) return Err(*f);
  return CoreApp::set_app_menu(std::move(menu));
}

Status SimApp::emit(std::string_view event, const json& payload) {
  if (auto f = take_failure(FailPoint::Emit)) return Err(*f);
  return CoreApp::emit(event, payload);
}

Status SimApp::emit_to(std::string_view label, std::string_view event, const json& payload) {
  if (auto f = take_failure(FailPoint::Emit)) return Err(*f);
  return CoreApp::emit_to(label, event, payload);
}

void SimApp::fail_next(FailPoint what, std::string text) {
  std::lock_guard l(wm_);
  failures_[what] = std::move(text);
}

std::optional<std::string> SimApp::take_failure(FailPoint what) {
  std::lock_guard l(wm_);
  auto it = failures_.find(what);
  if (it == failures_.end()) return std::nullopt;
  std::string text = std::move(it->second);
  failures_.erase(it);
  return text;
}

bool SimApp::click_tray_item(std::string_view tray_id, const std::string& item_id) {
  std::shared_ptr<SimTray> t;
  {
    std::lock_guard l(wm_);
    for (auto& x : sim_trays_)
      if (x->id() == tray_id) t = x;
  }
  if (!t) return false;
  t->click(item_id);
  return true;
}

void SimApp::inject_resize(std::string_view label, std::uint32_t w, std::uint32_t h) {
  auto win = sim_window(label);
  if (!win) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Resized;
  ev.size = {w, h};
  window_event(win, ev);
}

void SimApp::inject_move(std::string_view label, std::int32_t x, std::int32_t y) {
  auto win = sim_window(label);
  if (!win) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Moved;
  ev.position = {x, y};
  window_event(win, ev);
}

void SimApp::inject_close_request(std::string_view label) {
  auto win = sim_window(label);
  if (!win) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::CloseRequested;
  if (!window_event(win, ev)) destroy_window(label);
}

void SimApp::inject_focus(std::string_view label, bool focused) {
  auto win = sim_window(label);
  if (!win) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Focused;
  ev.focused = focused;
  window_event(win, ev);
}

void SimApp::destroy_window(std::string_view label) {
  auto win = sim_window(label);
  if (!win) return;
  win->mark_destroyed();
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Destroyed;
  window_event(win, ev);
  // With no window left the application asks to exit, as the desktop backend does.
  if (windows().empty()) request_exit(std::nullopt);
}

int SimApp::add_observer(Observer o) {
  std::lock_guard l(om_);
  observers_[next_observer_] = std::move(o);
  return next_observer_++;
}
void SimApp::remove_observer(int id) {
  std::lock_guard l(om_);
  observers_.erase(id);
}
std::vector<PageMessage> SimApp::delivered() const {
  std::lock_guard l(om_);
  return delivered_;
}
void SimApp::clear_delivered() {
  std::lock_guard l(om_);
  delivered_.clear();
}

void SimApp::deliver(PageMessage m) {
  std::vector<Observer> obs;
  {
    std::lock_guard l(om_);
    delivered_.push_back(m);
    if (delivered_.size() > 100000) delivered_.erase(delivered_.begin(), delivered_.begin() + 50000);
    for (auto& [k, o] : observers_) obs.push_back(o);
  }
  for (auto& o : obs) o(m);
}

void SimApp::deliver_event(const std::string& label, std::string_view event, const std::string& payload_json) {
  PageMessage m;
  m.kind = PageMessage::Kind::Event;
  m.window = label;
  m.event = std::string(event);
  m.payload_json = payload_json;
  deliver(std::move(m));
}

void SimApp::deliver_channel(const std::string& label, std::uint32_t id, std::string_view data, bool binary) {
  PageMessage m;
  m.kind = PageMessage::Kind::Channel;
  m.window = label;
  m.channel = id;
  m.data = std::string(data);
  m.binary = binary;
  deliver(std::move(m));
}

// ---- SimWindow ----

SimWindow::SimWindow(SimApp& app, const WindowConfig& cfg, double scale)
    : app_(app), cfg_(cfg), visible_(cfg.visible), maximizable_(cfg.maximizable), scale_(scale), title_(cfg.title) {
  size_ = {cfg.width, cfg.height};
  if (cfg.x && cfg.y)
    pos_ = {static_cast<std::int32_t>(*cfg.x * scale_), static_cast<std::int32_t>(*cfg.y * scale_)};
}

Status SimWindow::alive() const {
  if (destroyed_) return Err("window not found");
  return Ok();
}

Status SimWindow::show() {
  if (auto s = alive(); !s) return s;
  if (auto f = app_.take_failure(FailPoint::Show)) return Err(*f);
  std::lock_guard l(m_);
  visible_ = true;
  return Ok();
}
Status SimWindow::hide() {
  if (auto s = alive(); !s) return s;
  if (auto f = app_.take_failure(FailPoint::Hide)) return Err(*f);
  std::lock_guard l(m_);
  visible_ = false;
  focused_ = false;
  return Ok();
}
Status SimWindow::unminimize() {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  minimized_ = false;
  return Ok();
}
Status SimWindow::set_focus() {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  focused_ = true;
  return Ok();
}
Status SimWindow::close() {
  if (auto s = alive(); !s) return s;
  // Closing goes through the close request, like the close button.
  const std::string label = cfg_.label;
  SimApp* app = &app_;
  app_.post([app, label] { app->inject_close_request(label); });
  return Ok();
}
Result<bool> SimWindow::is_visible() const {
  if (auto s = alive(); !s) return Err(s.error());
  std::lock_guard l(m_);
  return visible_;
}
Result<bool> SimWindow::is_minimized() const {
  if (auto s = alive(); !s) return Err(s.error());
  std::lock_guard l(m_);
  return minimized_;
}
Result<bool> SimWindow::is_focused() const {
  if (auto s = alive(); !s) return Err(s.error());
  std::lock_guard l(m_);
  return focused_;
}
Result<double> SimWindow::scale_factor() const {
  if (auto s = alive(); !s) return Err(s.error());
  if (fail_scale_) return Err("scale factor unavailable");
  std::lock_guard l(m_);
  return scale_;
}
Result<PhysicalSize> SimWindow::inner_size() const {
  if (auto s = alive(); !s) return Err(s.error());
  std::lock_guard l(m_);
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(size_.width * scale_)),
                      static_cast<std::uint32_t>(std::lround(size_.height * scale_))};
}
Result<PhysicalPosition> SimWindow::outer_position() const {
  if (auto s = alive(); !s) return Err(s.error());
  std::lock_guard l(m_);
  return pos_;
}
Status SimWindow::set_size(LogicalSize size) {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  size_ = size;
  return Ok();
}
Status SimWindow::set_position(PhysicalPosition pos) {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  pos_ = pos;
  return Ok();
}
Status SimWindow::set_position_logical(LogicalPosition pos) {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  pos_ = {static_cast<std::int32_t>(pos.x * scale_), static_cast<std::int32_t>(pos.y * scale_)};
  return Ok();
}
Status SimWindow::set_maximizable(bool on) {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  maximizable_ = on;
  return Ok();
}
Result<bool> SimWindow::is_maximizable() const {
  if (auto s = alive(); !s) return Err(s.error());
  std::lock_guard l(m_);
  return maximizable_;
}
Status SimWindow::set_title(std::string_view title) {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  title_ = std::string(title);
  return Ok();
}
void SimWindow::set_minimized(bool m) {
  std::lock_guard l(m_);
  minimized_ = m;
}
void SimWindow::set_focused(bool f) {
  std::lock_guard l(m_);
  focused_ = f;
}
void SimWindow::set_scale(double s) {
  std::lock_guard l(m_);
  scale_ = s;
}
LogicalSize SimWindow::logical_size() const {
  std::lock_guard l(m_);
  return size_;
}
std::string SimWindow::title() const {
  std::lock_guard l(m_);
  return title_;
}

}  // namespace wux::platform::sim
