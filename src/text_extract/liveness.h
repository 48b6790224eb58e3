#pragma once
// Whether a helper that has gone quiet is stuck or only slow. A helper beats every second
// while it works, but on a loaded machine its beats come late because it is not given a
// processor, not because it stopped: silence alone ends no helper. One is stuck when, over a
// whole window, it sent nothing, used no processor time, did not wait for a processor and
// was not in the system's own wait for a disk. A helper stopped by a signal uses no processor
// and waits for none: stopped over the whole window, it is stuck too; stopped for less, the
// processor time it uses once it goes on keeps it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace wux::text_extract::liveness {

using Clock = std::chrono::steady_clock;

// What the system tells of a process's threads at one moment (/proc/<pid>/task/*).
struct Reading {
  bool found = false;         // the process is there and has not ended
  bool runnable = false;      // a thread is on a processor or waits on a run queue (state R)
  bool in_io = false;         // a thread is in the system's wait for a disk (state D)
  bool stopped = false;       // every thread is stopped by a signal or a tracer (T, t)
  std::uint64_t cpu_ns = 0;   // processor time its threads have used
  std::uint64_t wait_ns = 0;  // time its threads have waited on a run queue
};
Reading read_process(pid_t pid);

// Whether something happened between two readings of one process (a thread that ended
// changes the sums too).
bool sign_of_life(const Reading& before, const Reading& now);

class Watch {
 public:
  // `window`: how long a helper may show no sign of life, counted from `now`.
  Watch(std::chrono::milliseconds window, Clock::time_point now);
  void set_window(std::chrono::milliseconds w) { window_ = w; }
  // The helper sent something.
  void heard(Clock::time_point now);
  // A reading of the helper taken at `now`; the first one starts the window again.
  void look(const Reading& r, Clock::time_point now);
  // Nothing heard and no sign of life over the whole window.
  bool stuck(Clock::time_point now) const { return now - last_life_ >= window_; }
  Clock::time_point last_life() const { return last_life_; }
  Clock::time_point last_heard() const { return last_heard_; }
  // How often it is worth reading the helper: a few times a window.
  std::chrono::milliseconds look_every() const;

 private:
  std::chrono::milliseconds window_;
  Clock::time_point last_life_, last_heard_;
  Reading last_{};
  bool read_ = false;
};

}  // namespace wux::text_extract::liveness
