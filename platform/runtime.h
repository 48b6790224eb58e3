#pragma once
// The async runtime: worker threads for tasks, an elastic blocking pool for file,
// database and extraction work, and timers on an injectable clock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wux::platform {

using Millis = std::chrono::milliseconds;

// Time source. The real one reads the system clocks; the simulation's moves only when told.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t unix_ms() const = 0;
  // Monotonic milliseconds.
  virtual std::int64_t mono_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t unix_ms() const override;
  std::int64_t mono_ms() const override;
};

// A clock that only moves when advanced; timers due at or before the new time fire.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::int64_t start_unix_ms = 1'735'689'600'000) : unix_(start_unix_ms) {}
  std::int64_t unix_ms() const override;
  std::int64_t mono_ms() const override;
  void advance(Millis d);
  void set_unix_ms(std::int64_t ms);

 private:
  friend class Runtime;
  mutable std::mutex m_;
  std::int64_t unix_;
  std::int64_t mono_ = 0;
  std::function<void()> on_advance_;
};

class Runtime {
 public:
  // workers: task threads; blocking_max: upper bound of the blocking pool.
  Runtime(std::shared_ptr<Clock> clock, unsigned workers = 0, unsigned blocking_max = 512);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a task on a worker.
  void spawn(std::function<void()> task);
  // Runs a job on the blocking pool; a thread is added when none is idle.
  void spawn_blocking(std::function<void()> job);
  // Runs f on the blocking pool and gives its result as a future.
  template <class F>
  auto blocking(F f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut;
  }

  using TimerId = std::uint64_t;
  // Calls fn on a worker once `delay` has passed on the runtime's clock.
  TimerId after(Millis delay, std::function<void()> fn);
  void cancel(TimerId id);

  Clock& clock() { return *clock_; }
  // Blocks until no task, job or due timer is running or queued (tests).
  void wait_idle();

 private:
  struct Pool {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;
    std::vector<std::thread> threads;
    unsigned idle = 0, busy = 0;
    bool stop = false;
  };
  void worker_loop(Pool& p, const char* name);
  void timer_loop();
  void fire_due();

  std::shared_ptr<Clock> clock_;
  bool virtual_clock_ = false;
  Pool workers_, blocking_;
  unsigned blocking_max_;
  std::mutex tm_;
  std::condition_variable tcv_;
  std::multimap<std::int64_t, std::pair<TimerId, std::function<void()>>> timers_;
  TimerId next_timer_ = 1;
  bool timer_stop_ = false;
  std::thread timer_thread_;
  std::mutex idle_m_;
  std::condition_variable idle_cv_;
  std::atomic<long> in_flight_{0};
};

}  // namespace wux::platform
