#pragma once
// The async runtime: worker threads for tasks, an elastic blocking pool for file,
// database and extraction work, timers on an injectable clock, and waits for events that
// hold no thread while they wait.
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

#include "base/result.h"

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

// The blocking pool grows a thread whenever a job finds none idle, up to `max`; the threads
// past the first `core` end once they have been idle for `idle` (real time), and the memory
// the burst left behind is handed back to the system when the pool is down to its core.
// The quick lane is a second pool of at most `quick` threads (one kept) for short jobs,
// which a storm of long ones never keeps waiting: the two bounds together hold for every
// caller.
struct BlockingPool {
  unsigned max = 512;
  unsigned core = 4;
  Millis idle{5000};
  unsigned quick = 8;
};

class Runtime {
 public:
  // workers: task threads.
  Runtime(std::shared_ptr<Clock> clock, unsigned workers = 0, BlockingPool blocking = {});
  Runtime(std::shared_ptr<Clock> clock, unsigned workers, unsigned blocking_max)
      : Runtime(std::move(clock), workers, BlockingPool{.max = blocking_max}) {}
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a task on a worker.
  void spawn(std::function<void()> task);
  // Runs a job on the blocking pool; a thread is added when none is idle.
  void spawn_blocking(std::function<void()> job);
  // Runs a short blocking job (a store read or write) on the quick lane.
  void spawn_quick(std::function<void()> job);
  // Runs f on the blocking pool and gives its result as a future.
  template <class F>
  auto blocking(F f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut;
  }

  struct Life;
  // A wait for an event that holds no thread. `then` runs once, on a worker: with true once
  // signal() is called, with false when `limit` of real time passed first or the runtime
  // ends first. Waits that follow the system's own pace (a device, a prompt) use real time
  // also on the virtual clock.
  class Awaiting {
   public:
    // Called from any thread, also after the runtime is gone (then nothing runs).
    void signal() { settle(true); }

   private:
    friend class Runtime;
    void settle(bool signalled);
    std::atomic<bool> settled_{false};
    std::function<void(bool)> then_;
    std::weak_ptr<Life> life_;
    std::uint64_t id_ = 0;
    std::chrono::steady_clock::time_point due_;
  };
  std::shared_ptr<Awaiting> await_signal(Millis limit, std::function<void(bool signalled)> then);

  // Threads of the blocking pool now (tests).
  std::size_t blocking_threads();

  // Readiness of a descriptor, without a thread waiting for it: `ready` runs once, on a
  // worker, when `fd` is readable, hung up or failed. The descriptor must stay open until
  // `ready` has started or unwatch() has returned. An error: the descriptor cannot be watched.
  using WatchId = std::uint64_t;
  Result<WatchId> when_readable(int fd, std::function<void()> ready);
  // The same for room to write: `ready` runs once `fd` takes bytes again, or failed.
  Result<WatchId> when_writable(int fd, std::function<void()> ready);
  // A watch that has not fired does not fire; its descriptor may be closed after the call.
  void unwatch(WatchId id);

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
    std::unordered_map<std::thread::id, std::thread> threads;
    // Threads that ended while idle, joined by the next caller that holds no lock.
    std::vector<std::thread> ended;
    unsigned idle = 0, busy = 0;
    // Threads past `core` end after `idle_limit` without a job; zero: none ends.
    unsigned core = 0;
    Millis idle_limit{0};
    unsigned leaving = 0;  // ending, not yet out of `threads`
    // An idle thread polling for the next job before it sleeps (at most one a pool); `queued`
    // mirrors q.size() for it.
    unsigned spinners = 0;
    std::atomic<std::size_t> queued{0};
    bool stop = false;
  };
  // Queues a job (lock held by the caller); whether a sleeping thread must be woken for it.
  static bool push(Pool& p, std::function<void()> job);
  void worker_loop(Pool& p, const char* name);
  // Starts a thread of `p` (lock held by the caller).
  void add_thread(Pool& p, const char* name);
  // Queues a job on a pool that grows a thread, up to `max`, when none is idle.
  void spawn_on(Pool& p, unsigned max, const char* name, std::function<void()> job);
  static void join_all(std::vector<std::thread>& ts);
  void waits_loop();
  Result<WatchId> watch(int fd, std::uint32_t events, std::function<void()> ready);
  void reactor_loop();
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
  Pool workers_, blocking_, quick_;
  unsigned blocking_max_, quick_max_;
  // Pending waits by due time (real clock), with their thread, started with the first wait.
  std::mutex wm_;
  std::condition_variable wcv_;
  std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::shared_ptr<Awaiting>> waits_;
  std::uint64_t next_wait_ = 1;
  bool waits_stop_ = false;
  std::thread waits_thread_;
  // Watched descriptors (epoll, one-shot), with their thread, started with the first watch.
  struct Watch {
    int fd;
    std::function<void()> ready;
  };
  std::mutex rm_;
  int epoll_fd_ = -1, reactor_wake_ = -1;
  std::unordered_map<WatchId, Watch> watches_;
  WatchId next_watch_ = 1;
  bool reactor_stop_ = false;
  std::thread reactor_thread_;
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
