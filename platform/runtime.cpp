#include "platform/runtime.h"

#include <atomic>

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
  std::function<void()> cb;
  {
    std::lock_guard l(m_);
    unix_ += d.count();
    mono_ += d.count();
    cb = on_advance_;
  }
  if (cb) cb();
}
void VirtualClock::set_unix_ms(std::int64_t ms) {
  std::lock_guard l(m_);
  unix_ = ms;
}

Runtime::Runtime(std::shared_ptr<Clock> clock, unsigned workers, unsigned blocking_max)
    : clock_(std::move(clock)), blocking_max_(blocking_max) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i)
    workers_.threads.emplace_back([this] { worker_loop(workers_, "wux-worker"); });
  if (auto* vc = dynamic_cast<VirtualClock*>(clock_.get())) {
    virtual_clock_ = true;
    std::lock_guard l(vc->m_);
    vc->on_advance_ = [this] { fire_due(); };
  } else {
    timer_thread_ = std::thread([this] { timer_loop(); });
  }
}

Runtime::~Runtime() {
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
  for (Pool* p : {&workers_, &blocking_}) {
    {
      std::lock_guard l(p->m);
      p->stop = true;
    }
    p->cv.notify_all();
    for (auto& t : p->threads) t.join();
  }
}

void Runtime::worker_loop(Pool& p, const char* name) {
  set_thread_name(name);
  std::unique_lock l(p.m);
  for (;;) {
    ++p.idle;
    p.cv.wait(l, [&] { return p.stop || !p.q.empty(); });
    --p.idle;
    if (p.q.empty()) return;  // stopping
    auto job = std::move(p.q.front());
    p.q.pop_front();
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

void Runtime::spawn(std::function<void()> task) {
  ++in_flight_;
  {
    std::lock_guard l(workers_.m);
    workers_.q.push_back(std::move(task));
  }
  workers_.cv.notify_one();
}

void Runtime::spawn_blocking(std::function<void()> job) {
  ++in_flight_;
  std::lock_guard l(blocking_.m);
  blocking_.q.push_back(std::move(job));
  if (blocking_.idle < blocking_.q.size() && blocking_.threads.size() < blocking_max_)
    blocking_.threads.emplace_back([this] { worker_loop(blocking_, "wux-blocking"); });
  blocking_.cv.notify_one();
}

Runtime::TimerId Runtime::after(Millis delay, std::function<void()> fn) {
  TimerId id;
  {
    std::lock_guard l(tm_);
    id = next_timer_++;
    timers_.emplace(clock_->mono_ms() + std::max<std::int64_t>(0, delay.count()), std::make_pair(id, std::move(fn)));
  }
  tcv_.notify_all();
  return id;
}

void Runtime::cancel(TimerId id) {
  std::lock_guard l(tm_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
}

void Runtime::fire_due() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard l(tm_);
    const auto now = clock_->mono_ms();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      due.push_back(std::move(timers_.begin()->second.second));
      timers_.erase(timers_.begin());
    }
  }
  for (auto& f : due) spawn(std::move(f));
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
