/*
 * Simulates the desktop side of the application in memory: windows, trays, monitors, the pointer
 * and the main loop. Work from other threads enters through post() and runs on the main thread in
 * run_loop() or the pump calls. Window requests change the SimWindow's state, while focus and
 * close requests travel through the queue and come back as window events. Messages for a page are
 * held by its window while the page does not run, then go through deliver() to a bounded history
 * and the observers. The queue, the desktop state, the observers with the history, and each window
 * have separate locks, and tasks and observers are called with none of these held by the caller
 * here.
 */
#include "platform/sim/sim_app.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/spin.h"

namespace wux::platform::sim {

// The control verbs of the framework areas (framework_verbs.cpp).
void register_framework_verbs();

ordered_json menu_json(const Menu& m, int depth) {
  ordered_json items = ordered_json::array();
  for (const auto& it : m.items) {
    ordered_json j{{"id", it.id}, {"text", it.text}, {"enabled", it.enabled}};
    switch (it.kind) {
      case MenuItem::Kind::Check: j["checked"] = it.checked; break;
      case MenuItem::Kind::Separator: j["separator"] = true; break;
      case MenuItem::Kind::Predefined: j["predefined"] = it.predefined; break;
      case MenuItem::Kind::Submenu:
        // A submenu met at depth 16 or deeper is listed without its items, which also ends the
        // recursion for a menu that contains itself.
        if (it.submenu && depth < 16) j["items"] = menu_json(*it.submenu, depth + 1);
        break;
      default: break;
    }
    if (!it.accelerator.empty()) j["accelerator"] = it.accelerator;
    items.push_back(std::move(j));
  }
  return items;
}


Status SimTray::set_menu(std::shared_ptr<Menu> menu) {
  // A planned failure is taken before anything changes, so the old menu stays in place.
  if (auto f = app_.take_failure(FailPoint::Menu)) return Err(*f);
  std::lock_guard l(m_);
  cfg_.menu = std::move(menu);
  return Ok();
}

// The constructing thread counts as the main one until adopt_main_thread() runs. The monitor is in
// physical pixels: 25 points at scale 2.0 are 50 pixels, so the work area starts at y 50 and is
// 1600 - 50 = 1550 high.
SimApp::SimApp(std::shared_ptr<const Context> ctx, std::vector<std::string> args, Folders folders,
               std::shared_ptr<Clock> clock, std::string invoke_key)
    : CoreApp(std::move(ctx), std::move(args), std::move(folders), std::move(clock), std::move(invoke_key)),
      main_id_(std::this_thread::get_id()) {
  register_framework_verbs();
  // A menu bar of 25 logical points at the top, as a desktop panel would take.
  monitors_.push_back(Monitor{"sim-0", {2560, 1600}, {0, 0}, 2.0, {2560, 1550}, {0, 50}});
  // On the virtual clock, advancing serves the loop while a timer runs and between instants.
  runtime_->set_main_thread({[this](std::function<void()> fn) { post(std::move(fn)); },
                             [this] { return on_main_thread(); },
                             [this](const std::function<bool()>& pred) { pump_until(pred, kTimerWait); }});
}

// A tray is in two lists under two locks, and both must lose it. The first lock is released before
// the second is taken, so the two are never nested here. The result tells whether trays_ held the
// id.
bool SimApp::remove_tray(std::string_view id) {
  {
    std::lock_guard l(wm_);
    sim_trays_.erase(std::remove_if(sim_trays_.begin(), sim_trays_.end(), [&](auto& t) { return t->id() == id; }),
                     sim_trays_.end());
  }
  std::lock_guard l(mu_);
  const auto n = trays_.size();
  trays_.erase(std::remove_if(trays_.begin(), trays_.end(), [&](auto& t) { return t->id() == id; }), trays_.end());
  return trays_.size() != n;
}

bool SimApp::click_tray_icon(std::string_view tray_id) {
  std::shared_ptr<SimTray> t;
  {
    std::lock_guard l(wm_);
    for (auto& x : sim_trays_)
      if (x->id() == tray_id) t = x;
  }
  if (!t) return false;
  // The click runs after wm_ is released, on a shared reference, so what it triggers may use or
  // remove trays.
  t->click_icon();
  return true;
}

std::optional<ordered_json> SimApp::tray_state(std::string_view tray_id) const {
  std::lock_guard l(wm_);
  for (auto& x : sim_trays_)
    if (x->id() == tray_id) return x->state();
  return std::nullopt;
}

Result<PhysicalPosition> SimApp::cursor_position() const {
  std::lock_guard l(wm_);
  return pointer_;
}

void SimApp::move_pointer(PhysicalPosition p) {
  {
    std::lock_guard l(wm_);
    pointer_ = p;
  }
  // The windows are told after the lock is released: a dragged one raises a move event, and its
  // handlers may ask for cursor_position(), which takes wm_ and must already see the new place.
  for (auto& w : windows()) static_cast<SimWindow*>(w.get())->pointer_moved(p);
}

void SimApp::release_pointer() {
  for (auto& w : windows()) static_cast<SimWindow*>(w.get())->pointer_released();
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
    // queued_ mirrors the queue's size so that a spinning loop can look for work without taking
    // qm_. Each change to the queue updates it under the lock.
    queued_.store(queue_.size(), std::memory_order_release);
  }
  qcv_.notify_all();
}

bool SimApp::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

// Runs what was queued at the moment of the call and returns how many tasks that was. The swap
// leaves tasks posted meanwhile for the next call, so a task that posts itself again cannot keep
// this one from returning.
std::size_t SimApp::pump() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard l(qm_);
    now.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
  }
  for (auto& f : now) f();
  return now.size();
}

// Serves the queue until pred holds or the time is up. The predicate is tested after each round,
// so it is asked at least once even with a zero timeout.
bool SimApp::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds real_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + real_timeout;
  for (;;) {
    pump();
    if (pred()) return true;
    // An answer from a worker usually follows within microseconds: poll before sleeping.
    spin_until([&] { return queued_.load(std::memory_order_acquire) != 0; },
               std::min<std::chrono::nanoseconds>(kSpinBudget, deadline - std::chrono::steady_clock::now()));
    std::unique_lock l(qm_);
    // The first test avoids sleeping when work arrived during the spin. The second catches a task
    // posted just as the wait timed out, which then gets one more round instead of being left
    // behind. A spurious wake-up only repeats the loop.
    if (queue_.empty() && qcv_.wait_until(l, deadline) == std::cv_status::timeout && queue_.empty()) {
      // pred() is called without qm_, since it may post.
      l.unlock();
      return pred();
    }
  }
}

int SimApp::run_loop() {
  adopt_main_thread();
  // The sockets take calls and verbs from their start, before this loop runs: the setup goes
  // before everything already queued, so what came early waits, in its order, and is served
  // right after it.
  {
    std::lock_guard l(qm_);
    queue_.push_front([this] {
      if (auto st = run_setup(); !st) {
        std::fprintf(stderr, "Failed to setup app: %s\n", st.error().c_str());
        // _Exit() runs no destructors and flushes no streams, so pending standard output has to be
        // flushed by hand.
        std::fflush(stdout);
        std::_Exit(1);
      }
    });
    queued_.store(queue_.size(), std::memory_order_release);
  }
  for (;;) {
    std::function<void()> f;
    // Spinning is only a shortcut; the wait below checks the queue and quit_ under the lock, so
    // nothing is lost if the spin ends early.
    spin_until([&] { return queued_.load(std::memory_order_acquire) != 0; });
    {
      std::unique_lock l(qm_);
      qcv_.wait(l, [&] { return quit_ || !queue_.empty(); });
      // Quitting comes before remaining work: tasks still queued when quit_ is set are not run by
      // this loop.
      if (quit_) return code_;
      f = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    // The task has left the queue and the lock is free, so it may post or even pump the remaining
    // tasks from inside itself.
    f();
  }
}

bool SimApp::quit() const {
  std::lock_guard l(qm_);
  return quit_;
}

// May be called from any thread. A task already running finishes first, and if this is called
// again before the loop returns, the later code is the one returned.
void SimApp::quit_loop(int code) {
  {
    std::lock_guard l(qm_);
    quit_ = true;
    code_ = code;
  }
  qcv_.notify_all();
}

WindowRef SimApp::window(std::string_view label) const { return sim_window(label); }

std::shared_ptr<SimWindow> SimApp::sim_window(std::string_view label) const { return windows_.find(label); }

std::vector<WindowRef> SimApp::windows() const { return windows_.live(); }

// Builds the window at the primary monitor's scale, or 1.0 without a monitor. Centring is skipped
// only when both coordinates are given; a single one does not count as a placement.
Result<WindowRef> SimApp::create_window(const WindowConfig& cfg) {
  if (auto f = take_failure(FailPoint::CreateWindow)) return Err(*f);
  const auto monitor = primary_monitor();
  const double scale = monitor ? monitor->scale_factor : 1.0;
  WUX_TRY_ASSIGN(auto w, windows_.add(cfg.label, [&] {
    auto made = std::make_shared<SimWindow>(*this, cfg, scale);
    // As a desktop window manager does: centred in the monitor's work area, unless placed.
    if (cfg.center && !(cfg.x && cfg.y) && monitor) {
      // A monitor whose work area has a zero side is treated as having none, and its full size and
      // position are used together.
      const bool has_area = monitor->work_area_size.width && monitor->work_area_size.height;
      const auto area = has_area ? monitor->work_area_size : monitor->size;
      const auto at = has_area ? monitor->work_area_position : monitor->position;
      // Gives half the room left over, in physical pixels. An 800x600 window at scale 2.0 in a
      // 2560x1550 area at y 50 gets (2560 - 1600) / 2 = 480 across and (1550 - 1200) / 2 = 175
      // down, so it is placed at (480, 225). A window larger than the area gets a negative offset.
      const auto outer = [&](double logical, std::uint32_t room) {
        return (static_cast<double>(room) - std::lround(logical * scale)) / 2;
      };
      (void)made->set_position({at.x + static_cast<std::int32_t>(outer(cfg.width, area.width)),
                                at.y + static_cast<std::int32_t>(outer(cfg.height, area.height))});
    }
    return made;
  }));
  // A window mapped at creation is focused as a shown one is.
  if (cfg.visible && cfg.focus) post([this, label = cfg.label] { grant_focus(label); });
  return WindowRef(w);
}

std::optional<Monitor> SimApp::primary_monitor() const {
  // The first monitor in the list is the primary one, so the order given to set_monitors()
  // matters.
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
    // This list keeps the simulated type for clicks and state, and add_tray() below registers the
    // same object with the base class. remove_tray() undoes both.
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

// The emit variants share one planned failure: whichever is called first uses it up and sends
// nothing, and the next call goes through.
Status SimApp::emit(std::string_view event, const json& payload) {
  if (auto f = take_failure(FailPoint::Emit)) return Err(*f);
  return CoreApp::emit(event, payload);
}

Status SimApp::emit_to(std::string_view label, std::string_view event, const json& payload) {
  if (auto f = take_failure(FailPoint::Emit)) return Err(*f);
  return CoreApp::emit_to(label, event, payload);
}

Status SimApp::emit_ordered(std::string_view event, const ordered_json& payload) {
  if (auto f = take_failure(FailPoint::Emit)) return Err(*f);
  return CoreApp::emit_ordered(event, payload);
}

Status SimApp::emit_to_ordered(std::string_view label, std::string_view event, const ordered_json& payload) {
  if (auto f = take_failure(FailPoint::Emit)) return Err(*f);
  return CoreApp::emit_to_ordered(label, event, payload);
}

void SimApp::fail_next(FailPoint what, std::string text) {
  std::lock_guard l(wm_);
  // One text is kept for each point, so planning a second failure before the first is used
  // replaces it.
  failures_[what] = std::move(text);
}

// Gives a planned failure once and removes it. It takes wm_, so callers must not hold that lock.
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
  // The result says only that the tray was found, not that it has such an item.
  t->click(item_id);
  return true;
}

// Raises the event alone. The window's stored size is not set here, so a test that needs both must
// also call set_size().
void SimApp::inject_resize(std::string_view label, std::uint32_t w, std::uint32_t h) {
  auto win = sim_window(label);
  if (!win) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Resized;
  ev.size = {w, h};
  window_event(win, ev);
}

// Like inject_resize(), this only reports; pointer_moved() stores the new position before calling
// it.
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
  // A true result from window_event() means a handler kept the window open; otherwise it is
  // destroyed at once.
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

// Plays the window manager's answer to a focus request. Requests arrive through the queue, so the
// window is looked up and tested again here: it may have been hidden, minimized or destroyed
// since. One already focused is left alone, which avoids a second event.
void SimApp::grant_focus(std::string_view label) {
  auto win = sim_window(label);
  if (!win || !win->can_take_focus()) return;
  // One window holds the focus: the one that had it loses it first.
  for (auto& other : windows()) {
    if (other.get() == win.get()) continue;
    auto* o = static_cast<SimWindow*>(other.get());
    if (!o->is_focused().value_or(false)) continue;
    // The flag is changed before the event, so a handler asking is_focused() gets an answer that
    // agrees with what it was told. The same holds for the window that gains the focus.
    o->set_focused(false);
    inject_focus(o->label(), false);
  }
  win->set_focused(true);
  inject_focus(win->label(), true);
}

void SimApp::destroy_window(std::string_view label) {
  auto win = sim_window(label);
  if (!win) return;
  // Marked before the event goes out, so handlers that still call the window get the error from
  // alive(). The local reference keeps the object valid until they are done.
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
  // Ids only count upwards, so a removed observer's id is not handed to a later one.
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
  delivered_bytes_ = 0;
}

namespace {
// Both bounded stores add this figure when a message enters and subtract it when it leaves, so a
// stored message must not change size in between.
std::size_t message_bytes(const PageMessage& m) {
  return sizeof m + m.window.size() + m.event.size() + m.payload_json.size() + m.data.size();
}
}  // namespace

void SimApp::deliver(PageMessage m) {
  std::vector<Observer> obs;
  {
    std::lock_guard l(om_);
    // The history keeps the latest messages within a count and a byte bound: a page that
    // emits large payloads must not make the process hold them all.
    delivered_bytes_ += message_bytes(m);
    delivered_.push_back(m);
    if (delivered_.size() > kDeliveredKept || delivered_bytes_ > kDeliveredBytes) {
      std::size_t drop = 0, bytes = delivered_bytes_;
      // Trimming goes down to half of each bound, so the costly erase at the front happens once in
      // a while and not with every message. With a count bound of 1000, the 1001st message drops
      // 501 and leaves 500. The newest message always survives this loop.
      while (drop + 1 < delivered_.size() &&
             (delivered_.size() - drop > kDeliveredKept / 2 || bytes > kDeliveredBytes / 2)) {
        bytes -= message_bytes(delivered_[drop]);
        ++drop;
      }
      delivered_.erase(delivered_.begin(), delivered_.begin() + static_cast<std::ptrdiff_t>(drop));
      delivered_bytes_ = bytes;
      if (delivered_bytes_ > kDeliveredBytes) {
        // A single message past the bound is not kept either.
        delivered_bytes_ = 0;
        delivered_.clear();
      }
    }
    // Observers are copied and called after om_ is released, on the delivering thread, so one may
    // read the history or remove itself.
    for (auto& [k, o] : observers_) obs.push_back(o);
  }
  for (auto& o : obs) o(m);
}

void SimApp::deliver_event(const std::string& label, std::string_view event, const std::string& payload_json,
                           std::uint64_t ticket) {
  PageMessage m;
  m.kind = PageMessage::Kind::Event;
  m.window = label;
  m.event = std::string(event);
  m.payload_json = payload_json;
  m.ticket = ticket;
  // hold_for_page() moves the message away only when it returns true; after false m is intact and
  // goes on. A held event keeps its ticket, which is not taken until the page gets the message.
  if (auto w = sim_window(label); w && w->hold_for_page(m)) return;
  to_page(std::move(m));
}

void SimApp::deliver_channel(const std::string& label, std::uint32_t id, std::string_view data, bool binary) {
  PageMessage m;
  m.kind = PageMessage::Kind::Channel;
  m.window = label;
  m.channel = id;
  m.data = std::string(data);
  m.binary = binary;
  if (auto w = sim_window(label); w && w->hold_for_page(m)) return;
  // Channel messages carry no ticket, so they need none of the bookkeeping in to_page().
  deliver(std::move(m));
}

// Delivers an event and settles its ticket; a zero ticket means nobody tracks it.
void SimApp::to_page(PageMessage m) {
  if (!m.ticket) {
    deliver(std::move(m));
    return;
  }
  // A stopped page is not there to take anything.
  const auto w = sim_window(m.window);
  // The order of the tests matters: for a stopped page page_take() is not called, so its ticket is
  // not taken. If page_take() refuses, the message is not delivered.
  if ((w && w->page_stopped()) || !page_take(m.window, m.ticket)) return;
  // Copied first because deliver() takes the message over. page_heard() follows the delivery, so
  // the observers have seen the message before it is reported as heard.
  const std::string window = m.window;
  const auto ticket = m.ticket;
  deliver(std::move(m));
  page_heard(window, ticket, 1);
}

void SimApp::set_page_runs(std::string_view label, bool runs) {
  auto w = sim_window(label);
  if (!w) return;
  // Turning the page on returns what was held, oldest first, and it is delivered here without the
  // window's lock. Turning it off returns nothing.
  for (auto& m : w->set_page_runs(runs)) {
    if (m.kind == PageMessage::Kind::Event)
      to_page(std::move(m));
    else
      deliver(std::move(m));
  }
}

Result<std::uint64_t> SimApp::emit_tracked(std::string_view label, std::string_view event, const json& payload,
                                           PageDelivery d) {
  // Uses the same planned failure as the other emit calls.
  if (auto f = take_failure(FailPoint::Emit)) return Err(*f);
  return CoreApp::emit_tracked(label, event, payload, std::move(d));
}

// ---- SimWindow ----

namespace {
// What a page that does not run is kept, as the desktop keeps it for a page still loading.
constexpr std::size_t kHeldForPage = 4096;
// 64 MiB for each window, measured with message_bytes().
constexpr std::size_t kHeldForPageBytes = 64u << 20;
}  // namespace

bool SimWindow::page_answers() const { return !page_stopped_ && app_.page_answering(cfg_.label); }

// Returns true when the window has taken the message over, and false with the message untouched
// when the page runs.
bool SimWindow::hold_for_page(PageMessage& m) {
  std::lock_guard l(m_);
  if (page_runs_) return false;
  // Measured before the move, which would leave the strings empty and the count too low.
  held_bytes_ += message_bytes(m);
  held_.push_back(std::move(m));
  // The oldest messages go first. The newest is kept even when it alone exceeds the byte bound,
  // unlike in the history kept by deliver().
  while (held_.size() > 1 && (held_.size() > kHeldForPage || held_bytes_ > kHeldForPageBytes)) {
    held_bytes_ -= message_bytes(held_.front());
    held_.pop_front();
  }
  return true;
}

std::deque<PageMessage> SimWindow::set_page_runs(bool on) {
  std::lock_guard l(m_);
  page_runs_ = on;
  if (!on) return {};
  held_bytes_ = 0;
  // The exchange leaves held_ empty, in step with the byte count just set to zero.
  return std::exchange(held_, {});
}

void SimWindow::page_died() {
  std::lock_guard l(m_);
  // What was held for the dead page is discarded, and later messages pass straight through again
  // instead of being held.
  page_runs_ = true;
  held_.clear();
  held_bytes_ = 0;
}

SimWindow::SimWindow(SimApp& app, const WindowConfig& cfg, double scale)
    : app_(app), cfg_(cfg), visible_(cfg.visible), maximizable_(cfg.maximizable), scale_(scale), title_(cfg.title) {
  // Sizes are stored in logical units and positions in physical pixels; the conversions below
  // depend on that difference.
  size_ = {cfg.width, cfg.height};
  // As made: a window created fixed in size or unable to take the focus says so.
  flags_.resizable = cfg.resizable;
  flags_.focusable = cfg.focusable;
  // Both coordinates are needed. The conversion cuts the fraction off: 100.3 at scale 2.0 is 200.6
  // and becomes 200.
  if (cfg.x && cfg.y)
    pos_ = {static_cast<std::int32_t>(*cfg.x * scale_), static_cast<std::int32_t>(*cfg.y * scale_)};
}

// Window calls that can fail ask this first and before taking m_, so after mark_destroyed() they
// return this error and change nothing.
Status SimWindow::alive() const {
  if (destroyed_) return Err("window not found");
  return Ok();
}

Status SimWindow::show() {
  if (auto s = alive(); !s) return s;
  // There are two ways to fail: the application's planned failure works once for whichever window
  // asks next, while fail_show_ belongs to this window and lasts until it is set to an empty text.
  if (auto f = app_.take_failure(FailPoint::Show)) return Err(*f);
  {
    std::lock_guard l(m_);
    if (!fail_show_.empty()) return Err(fail_show_);
    visible_ = true;
  }
  // The window manager's answer comes through the loop, as a focus-in does on the desktop.
  if (cfg_.focus) post_focus();
  return Ok();
}
Status SimWindow::hide() {
  if (auto s = alive(); !s) return s;
  if (auto f = app_.take_failure(FailPoint::Hide)) return Err(*f);
  std::lock_guard l(m_);
  if (!fail_hide_.empty()) return Err(fail_hide_);
  visible_ = false;
  // A hidden window cannot keep the focus. Only the flag changes; no focus event is raised here.
  focused_ = false;
  return Ok();
}
Status SimWindow::unminimize() {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  minimized_ = false;
  return Ok();
}
// For a visible window, success means only that the focus was asked for; grant_focus() decides
// when the loop gets to it.
Status SimWindow::set_focus() {
  if (auto s = alive(); !s) return s;
  {
    std::lock_guard l(m_);
    // A hidden window is marked as the one to have the focus; it has no manager's answer.
    if (!visible_) {
      focused_ = true;
      return Ok();
    }
  }
  post_focus();
  return Ok();
}
void SimWindow::post_focus() {
  // The task carries the application and the label, not this window, which may be gone by the time
  // it runs.
  SimApp* app = &app_;
  app_.post([app, label = cfg_.label] { app->grant_focus(label); });
}
// Being focused already counts as unable, so repeated requests do not raise repeated events.
bool SimWindow::can_take_focus() const {
  std::lock_guard l(m_);
  return !destroyed_ && visible_ && !minimized_ && !focused_ && flags_.focusable;
}
Status SimWindow::close() {
  if (auto s = alive(); !s) return s;
  // Closing goes through the close request, like the close button.
  const std::string label = cfg_.label;
  SimApp* app = &app_;
  app_.post([app, label] { app->inject_close_request(label); });
  // Success means the request was queued; a handler may still keep the window open.
  return Ok();
}
Result<bool> SimWindow::is_visible() const {
  WUX_TRY(alive());
  std::lock_guard l(m_);
  return visible_;
}
Result<bool> SimWindow::is_minimized() const {
  WUX_TRY(alive());
  std::lock_guard l(m_);
  return minimized_;
}
Result<bool> SimWindow::is_focused() const {
  WUX_TRY(alive());
  std::lock_guard l(m_);
  return focused_;
}
Result<double> SimWindow::scale_factor() const {
  WUX_TRY(alive());
  // A lasting switch, not used up by a call as take_failure() is.
  if (fail_scale_) return Err("scale factor unavailable");
  std::lock_guard l(m_);
  return scale_;
}
Result<PhysicalSize> SimWindow::inner_size() const {
  WUX_TRY(alive());
  std::lock_guard l(m_);
  // Rounded to the nearest pixel, where positions are cut off: a width of 400.3 at scale 2.0 is
  // 800.6 and gives 801.
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(size_.width * scale_)),
                      static_cast<std::uint32_t>(std::lround(size_.height * scale_))};
}
Result<PhysicalPosition> SimWindow::outer_position() const {
  WUX_TRY(alive());
  std::lock_guard l(m_);
  return pos_;
}
Status SimWindow::set_size(LogicalSize size) {
  if (auto s = alive(); !s) return s;
  // The finite test is needed besides the sign test, because a NaN compares false with zero and
  // would pass it.
  if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width <= 0 || size.height <= 0)
    return Err(fmt::format("invalid window size {}x{}", size.width, size.height));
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
  // Uses the scale of this moment; a later set_scale() does not move the window.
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
  WUX_TRY(alive());
  std::lock_guard l(m_);
  return maximizable_;
}
Status SimWindow::set_title(std::string_view title) {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  title_ = std::string(title);
  return Ok();
}
TitlebarButtons* SimWindow::titlebar_buttons() const {
  std::lock_guard l(m_);
  // The window keeps ownership, so the pointer is good only until set_titlebar() replaces the
  // object or the window goes.
  return titlebar_.get();
}
void SimWindow::set_titlebar(std::shared_ptr<TitlebarButtons> t) {
  std::lock_guard l(m_);
  titlebar_ = std::move(t);
}
void SimWindow::fail_show(std::string text) {
  std::lock_guard l(m_);
  // An empty text turns the failure off again.
  fail_show_ = std::move(text);
}
void SimWindow::fail_hide(std::string text) {
  std::lock_guard l(m_);
  fail_hide_ = std::move(text);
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
  // The logical size stays, so inner_size() changes with the scale, while the stored physical
  // position does not.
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

// ---- what a custom title bar and a frameless window need ----

Status SimWindow::minimize() {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  minimized_ = true;
  focused_ = false;
  return Ok();
}
Status SimWindow::maximize() {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  // A window that is not resizable or not maximizable ignores the request and still reports
  // success. The stored size is not changed by maximizing.
  if (flags_.resizable && maximizable_) flags_.maximized = true;
  return Ok();
}
Status SimWindow::unmaximize() {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  flags_.maximized = false;
  return Ok();
}
Status SimWindow::start_dragging() {
  if (auto s = alive(); !s) return s;
  // Read before m_ is taken, so the application's lock is not acquired while holding the window's.
  auto p = app_.cursor_position();
  std::lock_guard l(m_);
  // Remembers where the pointer and the window were at the start; pointer_moved() works from this
  // pair until the pointer is released.
  drag_ = std::make_pair(p ? *p : PhysicalPosition{}, pos_);
  ++drags_;
  return Ok();
}
void SimWindow::pointer_moved(PhysicalPosition p) {
  PhysicalPosition to;
  {
    std::lock_guard l(m_);
    if (!drag_) return;
    // Each move is measured from the start of the drag, so errors do not add up. With the pointer
    // starting at (100, 100) and the window at (480, 225), a pointer at (130, 90) puts the window
    // at (510, 215).
    to = {drag_->second.x + (p.x - drag_->first.x), drag_->second.y + (p.y - drag_->first.y)};
    pos_ = to;
  }
  // The event goes out after m_ is released, since its handlers may query this window.
  app_.inject_move(cfg_.label, to.x, to.y);
}
void SimWindow::pointer_released() {
  std::lock_guard l(m_);
  drag_.reset();
}
Status SimWindow::set_focusable(bool on) {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  flags_.focusable = on;
  // A window that may no longer take the focus loses it at once, without an event from here.
  if (!on) focused_ = false;
  return Ok();
}
Status SimWindow::set_resizable(bool on) {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  flags_.resizable = on;
  return Ok();
}
Result<WindowFlags> SimWindow::flags() const {
  WUX_TRY(alive());
  std::lock_guard l(m_);
  WindowFlags f = flags_;
  // These four are fixed by the configuration, while maximized, resizable and focusable come from
  // the live flags_.
  f.minimizable = cfg_.minimizable;
  f.closable = cfg_.closable;
  f.decorated = cfg_.decorations;
  f.always_on_top = cfg_.always_on_top;
  return f;
}
Result<std::string> SimWindow::current_title() const {
  WUX_TRY(alive());
  // title() takes m_ itself, so it must not be held here.
  return title();
}
Result<std::string> SimWindow::theme() const {
  WUX_TRY(alive());
  std::lock_guard l(m_);
  return theme_;
}
void SimWindow::set_theme(std::string t) {
  std::lock_guard l(m_);
  theme_ = std::move(t);
}
// The simulated window has no frame of its own: its outer and inner rectangles agree.
Result<PhysicalSize> SimWindow::outer_size() const { return inner_size(); }
Result<PhysicalPosition> SimWindow::inner_position() const { return outer_position(); }
Status SimWindow::print() {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  ++prints_;
  return Ok();
}
Status SimWindow::toggle_devtools() {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  devtools_ = !devtools_;
  return Ok();
}
Status SimWindow::popup_menu(std::shared_ptr<Menu> menu, std::optional<PhysicalPosition> at) {
  if (auto s = alive(); !s) return s;
  if (!at) {
    auto p = app_.cursor_position();
    auto o = outer_position();
    // Without a position the menu opens at the pointer, relative to the window: pointer (510, 300)
    // and window (480, 225) give (30, 75). Both reads take locks of their own and so come before
    // m_ is taken.
    if (p && o) at = PhysicalPosition{p->x - o->x, p->y - o->y};
  }
  std::lock_guard l(m_);
  popup_ = std::move(menu);
  popup_at_ = at;
  return Ok();
}
Status SimWindow::set_menu(std::shared_ptr<Menu> menu) {
  if (auto s = alive(); !s) return s;
  std::lock_guard l(m_);
  window_menu_ = std::move(menu);
  return Ok();
}
std::shared_ptr<Menu> SimWindow::popup() const {
  std::lock_guard l(m_);
  return popup_;
}
std::shared_ptr<Menu> SimWindow::window_menu() const {
  std::lock_guard l(m_);
  return window_menu_;
}
void SimWindow::dismiss_popup() {
  std::lock_guard l(m_);
  popup_.reset();
  popup_at_.reset();
}

ordered_json SimWindow::state() const {
  // These three calls lock m_ themselves, so they run before the lock below. On a destroyed window
  // they fail, and flags, position and size are left out while the remaining members are still
  // reported.
  auto f = flags();
  auto pos = outer_position();
  auto size = inner_size();
  std::lock_guard l(m_);
  ordered_json j{{"label", cfg_.label}, {"title", title_}, {"visible", visible_}, {"minimized", minimized_},
                 {"focused", focused_}, {"theme", theme_}, {"prints", prints_}, {"drags", drags_},
                 {"dragging", drag_.has_value()}, {"devtools", devtools_}};
  if (f)
    j["flags"] = ordered_json{{"maximized", f->maximized}, {"resizable", f->resizable}, {"focusable", f->focusable},
                              {"minimizable", f->minimizable}, {"closable", f->closable}, {"decorated", f->decorated},
                              {"alwaysOnTop", f->always_on_top}};
  if (pos) j["position"] = ordered_json{{"x", pos->x}, {"y", pos->y}};
  if (size) j["size"] = ordered_json{{"width", size->width}, {"height", size->height}};
  j["popup"] = popup_ ? menu_json(*popup_) : ordered_json(nullptr);
  j["popupAt"] = popup_at_ ? ordered_json{{"x", popup_at_->x}, {"y", popup_at_->y}} : ordered_json(nullptr);
  j["menu"] = window_menu_ ? menu_json(*window_menu_) : ordered_json(nullptr);
  return j;
}

}  // namespace wux::platform::sim
