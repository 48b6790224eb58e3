/*
 * Checks when, where and in what order timers run, mostly on a virtual clock. Callbacks are queued
 * with post_after() for the main thread or runtime().after() for a worker, and h.advance() then
 * moves the clock and runs those falling due before it returns. Results gather in captured locals
 * that the test reads after that. The last test uses real time and pumps the main thread until its
 * callback has run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace wux {
namespace {

using platform::Millis;
using test::Harness;
using test::HarnessOptions;

HarnessOptions virtual_clock() {
  HarnessOptions o;
  o.virtual_clock = true;
  return o;
}

TEST(VirtualTime, ChainedTimersCountFromTheirOwnDueTime) {
  Harness h(virtual_clock());
  auto& app = h.app();
  std::vector<std::pair<std::string, std::int64_t>> got;
  std::mutex m;
  // Called from the main thread and from a worker, hence the lock.
  auto note = [&](std::string what) {
    std::lock_guard l(m);
    got.emplace_back(std::move(what), app.runtime().clock().mono_ms());
  };
  const auto t0 = app.runtime().clock().mono_ms();
  const auto wall0 = app.runtime().clock().unix_ms();
  // main (1 s) sets a worker timer (2 s later), which sets a main one (3 s later).
  app.post_after(Millis(1000), [&] {
    EXPECT_TRUE(app.on_main_thread());
    note("first");
    app.runtime().after(Millis(2000), [&] {
      EXPECT_FALSE(app.on_main_thread());
      note("second");
      app.post_after(Millis(3000), [&] {
        EXPECT_TRUE(app.on_main_thread());
        note("third");
      });
    });
  });
  const auto real0 = std::chrono::steady_clock::now();
  h.advance(10'000);
  // Ten virtual seconds must pass in under half a real one, so advance() may not sleep through the
  // delays.
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::milliseconds(500));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(std::string("first"), t0 + 1000));
  // Each delay counts from the due time of the timer that set it: 1000 + 2000 = 3000, then 3000
  // more is 6000. Counted from the end of the step at 10000, the second would be due at 12000 and
  // miss it.
  EXPECT_EQ(got[1], std::make_pair(std::string("second"), t0 + 3000));
  EXPECT_EQ(got[2], std::make_pair(std::string("third"), t0 + 6000));
  EXPECT_EQ(app.runtime().clock().mono_ms(), t0 + 10'000);
  EXPECT_EQ(app.runtime().clock().unix_ms(), wall0 + 10'000);
}

TEST(VirtualTime, ManyTimersFireInDueOrderTiesInTheOrderSet) {
  Harness h(virtual_clock());
  auto& app = h.app();
  // The fixed seed gives the same delays on each run.
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> due(0, 500);  // few instants, so many ties
  struct Fired {
    int seq;
    std::int64_t due, at;
  };
  std::vector<Fired> fired;
  std::mutex m;
  const auto t0 = app.runtime().clock().mono_ms();
  constexpr int kTimers = 10'000;
  std::vector<std::int64_t> dues(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    dues[i] = due(rng);
    auto fn = [&, i, d = dues[i]] {
      std::lock_guard l(m);
      fired.push_back({i, d, app.runtime().clock().mono_ms() - t0});
    };
    // Both kinds share one order.
    if (i % 2)
      app.post_after(Millis(dues[i]), fn);
    else
      app.runtime().after(Millis(dues[i]), fn);
  }
  h.advance(1000);
  ASSERT_EQ(fired.size(), static_cast<std::size_t>(kTimers));
  for (std::size_t k = 0; k < fired.size(); ++k) {
    // The clock read inside a callback equals its due time, so the clock stops at each due instant
    // instead of jumping to 1000.
    EXPECT_EQ(fired[k].at, fired[k].due) << "timer " << fired[k].seq;
    if (k == 0) continue;
    const auto& a = fired[k - 1];
    const auto& b = fired[k];
    // seq is the order of setting across both kinds, so main and worker timers due at the same
    // instant must interleave by it.
    ASSERT_TRUE(a.due < b.due || (a.due == b.due && a.seq < b.seq))
        << "timer " << b.seq << " (due " << b.due << ") after " << a.seq << " (due " << a.due << ")";
  }
}

TEST(VirtualTime, CancelledTasksDoNotRunAndTimersOutsideTheStepWait) {
  Harness h(virtual_clock());
  auto& app = h.app();
  std::vector<int> got;
  auto a = app.post_after(Millis(100), [&] { got.push_back(1); });
  auto b = app.post_after(Millis(100), [&] { got.push_back(2); });
  app.post_after(Millis(250), [&] { got.push_back(3); });
  a->cancel();
  // One millisecond short of the timer at 250, which the next step of 1 reaches.
  h.advance(249);
  EXPECT_EQ(got, std::vector<int>{2});
  b->cancel();  // after it ran: nothing happens
  h.advance(1);
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
  // A zero delay set by a running timer fires within the same instant.
  app.post_after(Millis(0), [&] {
    got.push_back(4);
    app.post_after(Millis(0), [&] { got.push_back(5); });
  });
  h.advance(0);
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 5}));
}

TEST(VirtualTime, WorkerTimerMayWaitForTheMainThread) {
  Harness h(virtual_clock());
  auto& app = h.app();
  int value = 0;
  // The worker blocks until the main thread has run the inner function, so advance() has to keep
  // serving main-thread tasks while this timer is unfinished.
  app.runtime().after(Millis(5), [&] { value = app.run_on_main([] { return 7; }); });
  h.advance(5);
  EXPECT_EQ(value, 7);
}

TEST(VirtualTime, WallClockIsSetApartFromTheMonotonicOne) {
  Harness h(virtual_clock());
  auto* c = h.clock();
  const auto mono = c->mono_ms();
  for (std::int64_t wall : {std::int64_t{-86'400'000}, std::int64_t{0}, std::int64_t{1'000}}) {
    c->set_unix_ms(wall);
    EXPECT_EQ(c->unix_ms(), wall);
    EXPECT_EQ(c->mono_ms(), mono);
  }
  h.advance(500);
  // The loop left the wall clock at 1000, so 500 more gives 1500.
  EXPECT_EQ(c->unix_ms(), 1'500);
  EXPECT_EQ(c->mono_ms(), mono + 500);
}

TEST(RealTime, MainThreadTaskRunsOnceDueAndCancelHolds) {
  Harness h;
  auto& app = h.app();
  bool ran = false, cancelled_ran = false;
  auto c = app.post_after(Millis(1), [&] { cancelled_ran = true; });
  c->cancel();
  app.post_after(Millis(20), [&] {
    EXPECT_TRUE(app.on_main_thread());
    ran = true;
  });
  ASSERT_TRUE(app.pump_until([&] { return ran; }, std::chrono::seconds(10)));
  EXPECT_FALSE(cancelled_ran);
}

}  // namespace
}  // namespace wux
