// Whether a quiet helper is stuck or only slow: the rule fed with readings as the system
// gives them, and the readings of real processes asleep, stopped, at work and ended.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "src/text_extract/liveness.h"

namespace wux {
namespace {

namespace lv = text_extract::liveness;
using std::chrono::milliseconds;

lv::Reading asleep(std::uint64_t cpu = 1000, std::uint64_t wait = 10) {
  lv::Reading r;
  r.found = true;
  r.cpu_ns = cpu;
  r.wait_ns = wait;
  return r;
}
lv::Reading stopped(std::uint64_t cpu = 1000, std::uint64_t wait = 10) {
  lv::Reading r = asleep(cpu, wait);
  r.stopped = true;
  return r;
}

struct Case {
  const char* what;
  // The reading at each look (every 500 ms from 0 to 12 s), and whether a frame came just before it.
  std::function<lv::Reading(int ms)> reading;
  std::function<bool(int ms)> heard;
  int stuck_at;  // the first look at which it is stuck; -1: never
};

TEST(Liveness, AHelperIsStuckOnlyAfterAWholeWindowWithoutAnySignOfLife) {
  const auto never = [](int) { return false; };
  const Case cases[] = {
      {"asleep in a hang: no beat, no processor time", [](int) { return asleep(); }, never, 5000},
      {"slow: no beat, a little processor time between looks",
       [](int ms) { return asleep(1000 + static_cast<std::uint64_t>(ms)); }, never, -1},
      {"not given a processor: no processor time, its wait on the run queue grows",
       [](int ms) { return asleep(1000, 10 + static_cast<std::uint64_t>(ms)); }, never, -1},
      {"runnable at every look, nothing used yet",
       [](int) {
         lv::Reading r = asleep();
         r.runnable = true;
         return r;
       },
       never, -1},
      {"in the system's wait for a disk",
       [](int) {
         lv::Reading r = asleep();
         r.in_io = true;
         return r;
       },
       never, -1},
      {"at work, stopped for 4.5 s, at work again",
       [](int ms) {
         if (ms <= 2000) return asleep(1000 + static_cast<std::uint64_t>(ms));
         if (ms <= 6500) return stopped(3000);
         return asleep(3000 + static_cast<std::uint64_t>(ms));
       },
       never, -1},
      {"at work, then stopped for good",
       [](int ms) { return ms <= 2000 ? asleep(1000 + static_cast<std::uint64_t>(ms)) : stopped(3000); }, never, 7000},
      {"stopped from the start", [](int) { return stopped(); }, never, 5000},
      {"beats every second, whatever the readings", [](int) { return stopped(); },
       [](int ms) { return ms % 1000 == 0; }, -1},
      {"beats until 3 s, then asleep", [](int) { return asleep(); }, [](int ms) { return ms <= 3000; }, 8000},
      {"a thread ended at 3 s: the sums fell", [](int ms) { return asleep(ms < 3000 ? 2000 : 1500); }, never, 8000},
      {"ended at 1 s", [](int ms) { return ms < 1000 ? asleep() : lv::Reading{}; }, never, 5000},
  };
  for (const auto& c : cases) {
    const auto t0 = lv::Clock::now();
    lv::Watch w(milliseconds(5000), t0);
    int stuck_at = -1;
    for (int ms = 0; ms <= 12000 && stuck_at < 0; ms += 500) {
      const auto now = t0 + milliseconds(ms);
      if (c.heard(ms)) w.heard(now);
      w.look(c.reading(ms), now);
      if (w.stuck(now)) stuck_at = ms;
    }
    EXPECT_EQ(stuck_at, c.stuck_at) << c.what;
  }
}

TEST(Liveness, TheWindowCanChangeAndLooksComeAFewTimesAWindow) {
  const auto t0 = lv::Clock::now();
  lv::Watch w(milliseconds(2000), t0);
  EXPECT_EQ(w.look_every(), milliseconds(500));
  w.look(asleep(), t0);
  EXPECT_FALSE(w.stuck(t0 + milliseconds(1999)));
  EXPECT_TRUE(w.stuck(t0 + milliseconds(2000)));
  // Heard: the longer window counts from then.
  w.heard(t0 + milliseconds(2000));
  w.set_window(milliseconds(5000));
  EXPECT_FALSE(w.stuck(t0 + milliseconds(6999)));
  EXPECT_TRUE(w.stuck(t0 + milliseconds(7000)));
  EXPECT_EQ(lv::Watch(milliseconds(1000), t0).look_every(), milliseconds(250));
  // A first reading taken late starts the window there: stuck only a whole window of
  // readings after it. One of a process already gone does not.
  lv::Watch late(milliseconds(2000), t0);
  late.look(asleep(), t0 + milliseconds(500));
  EXPECT_FALSE(late.stuck(t0 + milliseconds(2499)));
  EXPECT_TRUE(late.stuck(t0 + milliseconds(2500)));
  lv::Watch gone(milliseconds(2000), t0);
  gone.look(lv::Reading{}, t0 + milliseconds(500));
  EXPECT_TRUE(gone.stuck(t0 + milliseconds(2000)));
}

// A child of this test that does `what` until it is killed.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
  explicit Child(void (*what)()) {
    pid = ::fork();
    if (pid == 0) {
      what();
      ::_exit(0);
    }
  }
  void reap() {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
  ~Child() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      reap();
    }
  }
};

// Reads `pid` until `until` holds of a reading, for at most 20 s; the last reading.
lv::Reading read_until(pid_t pid, const std::function<bool(const lv::Reading&)>& until) {
  lv::Reading r = lv::read_process(pid);
  for (int i = 0; i < 4000 && !until(r); ++i) {
    std::this_thread::sleep_for(milliseconds(5));
    r = lv::read_process(pid);
  }
  return r;
}

TEST(Liveness, ReadingsOfProcessesAsleepStoppedAtWorkAndEnded) {
  Child sleeper([] {
    for (;;) ::pause();
  });
  ASSERT_GT(sleeper.pid, 0);
  lv::Reading r = read_until(sleeper.pid, [](const lv::Reading& r) { return r.found && !r.runnable; });
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.runnable);
  EXPECT_FALSE(r.stopped);
  // Asleep, it does nothing between two readings.
  const lv::Reading asleep_again = read_until(sleeper.pid, [&](const lv::Reading& n) {
    return n.cpu_ns == r.cpu_ns && n.wait_ns == r.wait_ns && !n.runnable;
  });
  EXPECT_FALSE(lv::sign_of_life(r, asleep_again));

  ASSERT_EQ(::kill(sleeper.pid, SIGSTOP), 0);
  r = read_until(sleeper.pid, [](const lv::Reading& r) { return r.stopped; });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.found);
  ASSERT_EQ(::kill(sleeper.pid, SIGCONT), 0);
  r = read_until(sleeper.pid, [](const lv::Reading& r) { return !r.stopped; });
  EXPECT_FALSE(r.stopped);

  // Ended but not yet reaped, then reaped: not found either way.
  ASSERT_EQ(::kill(sleeper.pid, SIGKILL), 0);
  r = read_until(sleeper.pid, [](const lv::Reading& r) { return !r.found; });
  EXPECT_FALSE(r.found);
  sleeper.reap();
  EXPECT_FALSE(lv::read_process(sleeper.pid).found);

  Child worker([] {
    for (;;) (void)::getppid();
  });
  ASSERT_GT(worker.pid, 0);
  const lv::Reading first = read_until(worker.pid, [](const lv::Reading& r) { return r.found; });
  const lv::Reading later = read_until(worker.pid, [&](const lv::Reading& r) { return r.cpu_ns > first.cpu_ns; });
  EXPECT_GT(later.cpu_ns, first.cpu_ns) << "a process at work uses processor time";
  EXPECT_TRUE(lv::sign_of_life(first, later));
  EXPECT_FALSE(later.stopped);

  // This process, with the threads of the test runner: each one's time counts.
  std::thread t([] { std::this_thread::sleep_for(milliseconds(1)); });
  const lv::Reading self = lv::read_process(::getpid());
  t.join();
  EXPECT_TRUE(self.found);
  EXPECT_TRUE(self.runnable) << "the reading thread itself runs";
  EXPECT_GT(self.cpu_ns, 0u);
}

}  // namespace
}  // namespace wux
