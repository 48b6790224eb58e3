#include "platform/runtime.h"
#include "platform/arena.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/os_error.h"
#include "base/spin.h"
#include "base/thread_name.h"

namespace wux::platform {

std::int64_t SystemClock::unix_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
std::int64_t SystemClock::mono_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t VirtualClock::unix_ms() const {
  std::lock_guard l(m_);
  return unix_;
}
std::int64_t VirtualClock::mono_ms() const {
  std::lock_guard l(m_);
  return mono_;
}
void VirtualClock::advance(Millis d) {
  std::function<void(Millis)> cb;
  {
    std::lock_guard l(m_);
    cb = on_advance_;
  }
  if (cb) {
    cb(d);
    return;
  }
  std::lock_guard l(m_);
  unix_ += std::max<std::int64_t>(0, d.count());
  mono_ += std::max<std::int64_t>(0, d.count());
}
void VirtualClock::move_to(std::int64_t mono) {
  std::lock_guard l(m_);
  if (mono <= mono_) return;
  unix_ += mono - mono_;
  mono_ = mono;
}
void VirtualClock::set_unix_ms(std::int64_t ms) {
  std::lock_guard l(m_);
  unix_ = ms;
}

// A burst of pool jobs spreads its allocations over many arenas. With the allocator's
// sliding thresholds each arena keeps megabytes free at its top for good once the burst is
// over, which nothing hands back (a trim reaches only the main arena's top); fixed ones
// let an arena give its top back as it is freed. The price: every block of 256 KiB or more
// is mapped and faulted in afresh, so a hot path keeps its buffers below that size.
void bound_arena_retention() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_TRIM_THRESHOLD, kArenaThresholdBytes);
    mallopt(M_MMAP_THRESHOLD, kArenaThresholdBytes);
  });
#endif
}

Runtime::Runtime(std::shared_ptr<Clock> clock, unsigned workers, BlockingPool blocking)
    : clock_(std::move(clock)), blocking_max_(std::max(1u, blocking.max)), quick_max_(std::max(1u, blocking.quick)) {
  bound_arena_retention();
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  blocking_.core = blocking.core;
  blocking_.idle_limit = blocking.idle;
  quick_.core = 1;
  quick_.idle_limit = blocking.idle;
  {
    std::lock_guard l(workers_.m);
    for (unsigned i = 0; i < workers; ++i) add_thread(workers_, "wux-worker");
  }
  if (auto* vc = dynamic_cast<VirtualClock*>(clock_.get())) {
    virtual_clock_ = true;
    std::lock_guard l(vc->m_);
    vc->on_advance_ = [this](Millis d) { advance_virtual(d); };
  } else {
    timer_thread_ = std::thread([this] { timer_loop(); });
  }
}

Runtime::~Runtime() {
  {
    std::lock_guard l(life_->m);
    life_->rt = nullptr;
  }
  life_.reset();
  if (auto* vc = dynamic_cast<VirtualClock*>(clock_.get())) {
    std::lock_guard l(vc->m_);
    vc->on_advance_ = nullptr;
  }
  {
    std::lock_guard l(tm_);
    timer_stop_ = true;
  }
  tcv_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
  // Waits still pending end unsignalled; their continuations run before the workers stop.
  decltype(waits_) pending;
  {
    std::lock_guard l(wm_);
    waits_stop_ = true;
    pending.swap(waits_);
  }
  wcv_.notify_all();
  if (waits_thread_.joinable()) waits_thread_.join();
  for (auto& [key, w] : pending) {
    if (w->settled_.exchange(true)) continue;
    spawn([then = std::move(w->then_)] { then(false); });
  }
  pending.clear();
  // Watches still pending never fire: what they hold goes with them.
  decltype(watches_) watched;
  {
    std::lock_guard l(rm_);
    reactor_stop_ = true;
    watched.swap(watches_);
  }
  if (reactor_wake_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(reactor_wake_, &one, sizeof one);
  }
  if (reactor_thread_.joinable()) reactor_thread_.join();
  watched.clear();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (reactor_wake_ >= 0) ::close(reactor_wake_);
  for (Pool* p : {&workers_, &blocking_, &quick_}) {
    std::vector<std::thread> ts;
    {
      std::lock_guard l(p->m);
      p->stop = true;
    }
    p->cv.notify_all();
    // A thread may still end by its idle limit meanwhile: each is taken under the lock.
    for (;;) {
      {
        std::lock_guard l(p->m);
        for (auto& [id, t] : p->threads) ts.push_back(std::move(t));
        p->threads.clear();
        for (auto& t : p->ended) ts.push_back(std::move(t));
        p->ended.clear();
      }
      if (ts.empty()) break;
      join_all(ts);
    }
  }
}

void Runtime::add_thread(Pool& p, const char* name) {
  std::thread t([this, &p, name] { worker_loop(p, name); });
  const auto id = t.get_id();
  p.threads.emplace(id, std::move(t));
}

void Runtime::join_all(std::vector<std::thread>& ts) {
  for (auto& t : ts)
    if (t.joinable()) t.join();
  ts.clear();
}

std::size_t Runtime::blocking_threads() {
  std::lock_guard l(blocking_.m);
  return blocking_.threads.size();
}

void Runtime::worker_loop(Pool& p, const char* name) {
  set_thread_name(name);
  std::unique_lock l(p.m);
  for (;;) {
    ++p.idle;
    if (p.q.empty() && !p.stop && p.spinners == 0) {
      // The next job often follows at once (a page's calls come one after another): one idle
      // thread stays awake briefly, which saves waking it.
      ++p.spinners;
      l.unlock();
      spin_until([&] { return p.queued.load(std::memory_order_acquire) != 0; });
      l.lock();
      --p.spinners;
    }
    const auto ready = [&] { return p.stop || !p.q.empty(); };
    const auto beyond_core = [&] { return p.threads.size() - p.leaving > p.core; };
    if (p.idle_limit.count() > 0 && beyond_core()) {
      if (!p.cv.wait_for(l, p.idle_limit, ready) && beyond_core()) {
        // Idle past the limit, beyond the core: this thread ends.
        --p.idle;
        ++p.leaving;
        // The last of a burst's threads hands back what the burst's arenas keep free.
        const bool trim = !beyond_core() || p.idle == 0;
        l.unlock();
#if defined(__GLIBC__)
        if (trim) malloc_trim(0);
#else
        (void)trim;
#endif
        l.lock();
        --p.leaving;
        // It joins those that ended before it (so their stacks go), and the next thread to
        // end or the next job's caller joins it. The runtime's end may have taken it already.
        std::vector<std::thread> earlier;
        earlier.swap(p.ended);
        if (auto self = p.threads.find(std::this_thread::get_id()); self != p.threads.end()) {
          p.ended.push_back(std::move(self->second));
          p.threads.erase(self);
        }
        l.unlock();
        join_all(earlier);
        return;
      }
    } else {
      p.cv.wait(l, ready);
    }
    if (!ready()) {
      --p.idle;
      continue;
    }
    --p.idle;
    if (p.q.empty()) return;  // stopping
    auto job = std::move(p.q.front());
    p.q.pop_front();
    p.queued.store(p.q.size(), std::memory_order_relaxed);
    ++p.busy;
    l.unlock();
    try {
      job();
    } catch (...) {
      // A task's failure is its own; the worker goes on.
    }
    job = nullptr;
    l.lock();
    --p.busy;
    if (--in_flight_ == 0) {
      std::lock_guard il(idle_m_);
      idle_cv_.notify_all();
    }
  }
}

bool Runtime::push(Pool& p, std::function<void()> job) {
  p.q.push_back(std::move(job));
  p.queued.store(p.q.size(), std::memory_order_release);
  // A spinning thread takes one job without being woken; the others need a sleeper.
  return p.q.size() > p.spinners;
}

void Runtime::spawn(std::function<void()> task) {
  ++in_flight_;
  bool wake;
  {
    std::lock_guard l(workers_.m);
    wake = push(workers_, std::move(task));
  }
  if (wake) workers_.cv.notify_one();
}

void Runtime::spawn_on(Pool& p, unsigned max, const char* name, std::function<void()> job) {
  ++in_flight_;
  std::vector<std::thread> ended;
  {
    std::lock_guard l(p.m);
    const bool wake = push(p, std::move(job));
    if (p.idle < p.q.size() && p.threads.size() < max) add_thread(p, name);
    if (wake) p.cv.notify_one();
    ended.swap(p.ended);
  }
  join_all(ended);
}

void Runtime::spawn_blocking(std::function<void()> job) {
  spawn_on(blocking_, blocking_max_, "wux-blocking", std::move(job));
}

void Runtime::spawn_quick(std::function<void()> job) { spawn_on(quick_, quick_max_, "wux-quick", std::move(job)); }

void Runtime::Awaiting::settle(bool signalled) {
  auto life = life_.lock();
  if (!life) return;
  std::lock_guard g(life->m);
  Runtime* rt = life->rt;
  if (!rt) return;  // the runtime is going: its end settles what is left
  if (settled_.exchange(true)) return;
  {
    std::lock_guard l(rt->wm_);
    rt->waits_.erase({due_, id_});
  }
  rt->spawn([then = std::move(then_), signalled] { then(signalled); });
}

std::shared_ptr<Runtime::Awaiting> Runtime::await_signal(Millis limit, std::function<void(bool)> then) {
  auto w = std::make_shared<Awaiting>();
  w->then_ = std::move(then);
  w->life_ = life_;
  w->due_ = std::chrono::steady_clock::now() + std::max(Millis(0), limit);
  bool notify;
  {
    std::lock_guard l(wm_);
    w->id_ = next_wait_++;
    notify = waits_.empty() || w->due_ < waits_.begin()->first.first;
    waits_.emplace(std::make_pair(w->due_, w->id_), w);
    if (!waits_thread_.joinable()) waits_thread_ = std::thread([this] { waits_loop(); });
  }
  if (notify) wcv_.notify_all();
  return w;
}

void Runtime::waits_loop() {
  set_thread_name("wux-waits");
  std::unique_lock l(wm_);
  while (!waits_stop_) {
    if (waits_.empty()) {
      wcv_.wait(l);
      continue;
    }
    const auto due = waits_.begin()->first.first;
    if (std::chrono::steady_clock::now() < due) {
      wcv_.wait_until(l, due);
      continue;
    }
    auto w = std::move(waits_.begin()->second);
    waits_.erase(waits_.begin());
    if (w->settled_.exchange(true)) continue;
    l.unlock();
    spawn([then = std::move(w->then_)] { then(false); });
    l.lock();
  }
}

Result<Runtime::WatchId> Runtime::when_readable(int fd, std::function<void()> ready) {
  return watch(fd, EPOLLIN, std::move(ready));
}

Result<Runtime::WatchId> Runtime::when_writable(int fd, std::function<void()> ready) {
  return watch(fd, EPOLLOUT, std::move(ready));
}

Result<Runtime::WatchId> Runtime::watch(int fd, std::uint32_t events, std::function<void()> ready) {
  std::lock_guard l(rm_);
  if (reactor_stop_) return Err("the runtime is ending");
  if (epoll_fd_ < 0) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return Err(last_os_error());
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      auto e = last_os_error();
      ::close(ep);
      return Err(std::move(e));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // the wake-up
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
      auto e = last_os_error();
      ::close(ep);
      ::close(wake);
      return Err(std::move(e));
    }
    epoll_fd_ = ep;
    reactor_wake_ = wake;
    reactor_thread_ = std::thread([this] { reactor_loop(); });
  }
  const WatchId id = next_watch_++;
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return Err(last_os_error());
  watches_.emplace(id, Watch{fd, std::move(ready)});
  return id;
}

void Runtime::unwatch(WatchId id) {
  std::function<void()> dropped;  // let go outside the lock
  std::lock_guard l(rm_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  dropped = std::move(it->second.ready);
  watches_.erase(it);
}

void Runtime::reactor_loop() {
  set_thread_name("wux-reactor");
  epoll_event evs[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, evs, 64, -1);
    if (n < 0 && errno != EINTR) return;
    std::vector<std::function<void()>> fire;
    {
      std::lock_guard l(rm_);
      if (reactor_stop_) return;
      for (int i = 0; i < n; ++i) {
        // A watch is taken off under the lock: an unwatch either finds it or it has fired,
        // so a descriptor closed and reused meanwhile is never touched under the old id.
        auto it = watches_.find(evs[i].data.u64);
        if (it == watches_.end()) continue;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        fire.push_back(std::move(it->second.ready));
        watches_.erase(it);
      }
    }
    for (auto& f : fire) spawn(std::move(f));
  }
}

void Runtime::set_main_thread(MainThread m) {
  std::lock_guard l(tm_);
  main_ = std::move(m);
}

Runtime::TimerId Runtime::add_timer(Millis delay, Kind kind, std::function<void()> fn) {
  TimerId id;
  bool first;
  {
    std::lock_guard l(tm_);
    id = next_timer_++;
    const auto due = clock_->mono_ms() + std::max<std::int64_t>(0, delay.count());
    const auto it = timers_.emplace(due, Timer{id, kind, std::move(fn)});
    timer_index_[id] = it;
    first = it == timers_.begin();
  }
  // The timer thread sleeps until the first due timer: only a new first one changes that.
  if (first) tcv_.notify_all();
  return id;
}

Runtime::TimerId Runtime::after(Millis delay, std::function<void()> fn) {
  return add_timer(delay, Kind::Worker, std::move(fn));
}

Runtime::TimerId Runtime::after_main(Millis delay, std::function<void()> fn) {
  return add_timer(delay, Kind::Main, std::move(fn));
}

void Runtime::cancel(const std::weak_ptr<Life>& life, TimerId id) {
  auto l = life.lock();
  if (!l) return;
  std::lock_guard g(l->m);
  if (l->rt) l->rt->cancel(id);
}

void Runtime::cancel(TimerId id) {
  std::lock_guard l(tm_);
  auto it = timer_index_.find(id);
  if (it == timer_index_.end()) return;
  timers_.erase(it->second);
  timer_index_.erase(it);
}

void Runtime::fire_due() {
  std::vector<Timer> due;
  MainThread main;
  {
    std::lock_guard l(tm_);
    const auto now = clock_->mono_ms();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      timer_index_.erase(timers_.begin()->second.id);
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    main = main_;
  }
  for (auto& t : due) {
    if (t.kind == Kind::Main && main.post)
      main.post(std::move(t.fn));
    else
      spawn(std::move(t.fn));
  }
}

void Runtime::run_on_main_and_wait(std::function<void()> fn) {
  MainThread main;
  {
    std::lock_guard l(tm_);
    main = main_;
  }
  if (!main.post || (main.on_main && main.on_main())) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  main.post([fn = std::move(fn), done]() mutable {
    try {
      fn();
    } catch (...) {
    }
    done->set_value();
  });
  fut.wait();
}

void Runtime::run_timer(Timer t) {
  if (t.kind == Kind::Main) {
    try {
      run_on_main_and_wait(std::move(t.fn));
    } catch (...) {
      // A timer's failure is its own.
    }
    return;
  }
  MainThread main;
  {
    std::lock_guard l(tm_);
    main = main_;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  const bool pump = main.pump_until && main.on_main && main.on_main();
  spawn([fn = std::move(t.fn), done, m, cv, pump, post = main.post]() mutable {
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;
    {
      std::lock_guard l(*m);
      done->store(true);
    }
    cv->notify_all();
    if (pump) post([] {});  // wakes the main loop that waits for this timer
  });
  // The main thread keeps serving its loop meanwhile: the timer may wait for it.
  if (pump) {
    main.pump_until([&] { return done->load(); });
  } else {
    std::unique_lock l(*m);
    cv->wait(l, [&] { return done->load(); });
  }
}

void Runtime::advance_virtual(Millis d) {
  auto* vc = static_cast<VirtualClock*>(clock_.get());
  std::lock_guard one(advance_m_);
  const std::int64_t target = vc->mono_ms() + std::max<std::int64_t>(0, d.count());
  MainThread main;
  for (;;) {
    std::optional<Timer> next;
    {
      std::lock_guard l(tm_);
      if (!timers_.empty() && timers_.begin()->first <= target) {
        vc->move_to(timers_.begin()->first);
        timer_index_.erase(timers_.begin()->second.id);
        next = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
      }
      main = main_;
    }
    if (!next) break;
    run_timer(std::move(*next));
    // What the timer handed to the main loop runs at its instant too.
    if (main.pump_until && main.on_main && main.on_main()) main.pump_until([] { return true; });
  }
  vc->move_to(target);
}

void Runtime::timer_loop() {
  set_thread_name("wux-timers");
  std::unique_lock l(tm_);
  while (!timer_stop_) {
    if (timers_.empty()) {
      tcv_.wait(l);
      continue;
    }
    const auto wait = timers_.begin()->first - clock_->mono_ms();
    if (wait > 0) {
      tcv_.wait_for(l, std::chrono::milliseconds(wait));
      continue;
    }
    l.unlock();
    fire_due();
    l.lock();
  }
}

void Runtime::wait_idle() {
  std::unique_lock l(idle_m_);
  idle_cv_.wait(l, [&] { return in_flight_.load() == 0; });
}

}  // namespace wux::platform
