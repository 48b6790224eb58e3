#pragma once
// The async runtime: worker threads for tasks, an elastic blocking pool for file,
// database and extraction work, and timers on an injectable clock.
#include <atomic>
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
#include <unordered_map>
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

// A clock that only moves when advanced. Advancing steps through the due instants of the
// timers of the runtime that uses it: each due timer fires while the clock reads its due
// time, so a timer set by a firing timer counts from there. The wall clock moves with the
// monotonic one; set_unix_ms() moves only the wall clock (also back, or before the epoch).
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::int64_t start_unix_ms = 1'735'689'600'000) : unix_(start_unix_ms) {}
  std::int64_t unix_ms() const override;
  std::int64_t mono_ms() const override;
  void advance(Millis d);
  void set_unix_ms(std::int64_t ms);

 private:
  friend class Runtime;
  // Moves both clocks forward to monotonic time `mono` (never back).
  void move_to(std::int64_t mono);
  mutable std::mutex m_;
  std::int64_t unix_;
  std::int64_t mono_ = 0;
  std::function<void(Millis)> on_advance_;
};

// How the runtime reaches the main thread of the application that owns it.
struct MainThread {
  std::function<void(std::function<void()>)> post;
  std::function<bool()> on_main;
  // Runs the main loop's queued tasks until pred() holds; called on the main thread. Unset:
  // the main thread cannot be pumped from inside a task.
  std::function<void(const std::function<bool()>& pred)> pump_until;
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
  // Calls fn on the main thread (see set_main_thread) once `delay` has passed.
  TimerId after_main(Millis delay, std::function<void()> fn);
  // A timer that has not fired yet does not fire.
  void cancel(TimerId id);
  void set_main_thread(MainThread m);
  // Lets a handle that may outlive the runtime cancel its timer: the runtime leaves it
  // under its lock before it goes, so a cancel is either done or finds nothing.
  struct Life {
    explicit Life(Runtime* r) : rt(r) {}
    std::mutex m;
    Runtime* rt;
  };
  std::weak_ptr<Life> life() const { return life_; }
  static void cancel(const std::weak_ptr<Life>& life, TimerId id);

  Clock& clock() { return *clock_; }
  bool virtual_clock() const { return virtual_clock_; }
  // Blocks until no task, job or due timer is running or queued (tests).
  void wait_idle();

 private:
  struct Pool {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;
    std::vector<std::thread> threads;
    unsigned idle = 0, busy = 0;
    // An idle thread polling for the next job before it sleeps (at most one a pool); `queued`
    // mirrors q.size() for it.
    unsigned spinners = 0;
    std::atomic<std::size_t> queued{0};
    bool stop = false;
  };
  // Queues a job (lock held by the caller); whether a sleeping thread must be woken for it.
  static bool push(Pool& p, std::function<void()> job);
  void worker_loop(Pool& p, const char* name);
  enum class Kind { Worker, Main };
  struct Timer {
    TimerId id;
    Kind kind;
    std::function<void()> fn;
  };
  using Timers = std::multimap<std::int64_t, Timer>;
  TimerId add_timer(Millis delay, Kind kind, std::function<void()> fn);
  void timer_loop();
  // Real clock: starts every due timer, in due order.
  void fire_due();
  // Virtual clock: fires the due timers one instant at a time up to now + d.
  void advance_virtual(Millis d);
  // Runs one timer on its thread and returns once it ran.
  void run_timer(Timer t);
  void run_on_main_and_wait(std::function<void()> fn);

  std::shared_ptr<Clock> clock_;
  bool virtual_clock_ = false;
  Pool workers_, blocking_;
  unsigned blocking_max_;
  std::mutex tm_;
  std::condition_variable tcv_;
  // Timers due at the same instant keep the order they were set in.
  Timers timers_;
  std::unordered_map<TimerId, Timers::iterator> timer_index_;
  TimerId next_timer_ = 1;
  MainThread main_;
  std::mutex advance_m_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>(this);
  bool timer_stop_ = false;
  std::thread timer_thread_;
  std::mutex idle_m_;
  std::condition_variable idle_cv_;
  std::atomic<long> in_flight_{0};
};

}  // namespace wux::platform
