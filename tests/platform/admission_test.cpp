// Sharing one resource between many callers: turns, caps, waits that hold no thread and end.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "platform/admission.h"
#include "platform/runtime.h"
#include "support/proc_usage.h"

namespace wux {
namespace {

using platform::Admission;
using platform::Millis;
using platform::Runtime;
using namespace std::chrono_literals;

// What the continuations received, in order: the caller's name, or "!" and the refusal.
struct Log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> order;
  std::vector<std::string> refusals;
  std::map<std::string, std::vector<Admission::Grant>> held;

  Admission::Then take(std::string who) {
    return [this, who](Result<Admission::Grant> g) {
      std::lock_guard l(m);
      if (g) {
        order.push_back(who);
        held[who].push_back(std::move(*g));
      } else {
        refusals.push_back(g.error());
      }
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t grants, std::size_t refused = 0) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return order.size() >= grants && refusals.size() >= refused; });
  }
  // Gives back the oldest grant of `who`.
  void release_one(const std::string& who) {
    Admission::Grant g;
    {
      std::lock_guard l(m);
      auto& v = held[who];
      ASSERT_FALSE(v.empty()) << who;
      g = std::move(v.front());
      v.erase(v.begin());
    }
    g.release();
  }
  std::size_t grants() {
    std::lock_guard l(m);
    return order.size();
  }
};

std::shared_ptr<platform::VirtualClock> vclock() { return std::make_shared<platform::VirtualClock>(); }

// A caller that queues many asks gets one grant a turn, like one that queues a few; a full
// caller's asks let the others' go by.
TEST(Admission, CallersTakeTurnsWhateverTheirQueues) {
  Log log;  // outlives the runtime and the admission, which may still answer it
  Runtime rt(vclock(), 2);
  Admission a(rt, {.what = "slots", .capacity = 1});
  for (int i = 0; i < 100; ++i) a.acquire({"flood"}, 1, log.take("flood"));
  for (int i = 0; i < 3; ++i) a.acquire({"quiet"}, 1, log.take("quiet"));
  a.acquire({"late"}, 1, log.take("late"));
  ASSERT_TRUE(log.wait_for(1));
  for (std::size_t n = 1; n < 9; ++n) {
    log.release_one(log.order.back());
    ASSERT_TRUE(log.wait_for(n + 1));
  }
  const std::vector<std::string> want{"flood", "quiet", "late", "flood", "quiet", "flood", "quiet", "flood", "flood"};
  EXPECT_EQ(log.order, want);
}

// With a cap per caller below the total, a caller that holds nothing always finds room at once,
// however long the others' holders take; groups (hosts) are capped across callers.
TEST(Admission, ACallerOrGroupThatHoldsNothingFindsRoom) {
  Log log;  // outlives the runtime and the admission, which may still answer it
  Runtime rt(vclock(), 2);
  Admission a(rt, {.what = "slots", .capacity = 16, .per_caller = 8, .per_group = 3});
  // One caller stalls on four groups with many asks each.
  for (int g = 0; g < 4; ++g)
    for (int i = 0; i < 10; ++i) a.acquire({"window", "stalled" + std::to_string(g)}, 1, log.take("stalled"));
  ASSERT_TRUE(log.wait_for(8));
  EXPECT_EQ(a.held_by("window"), 8u);
  // Its ask to a fresh group waits only for its own cap; another caller's goes at once.
  a.acquire({"other", "healthy"}, 1, log.take("other"));
  ASSERT_TRUE(log.wait_for(9));
  EXPECT_EQ(log.order.back(), "other");
  // The same stalled group reached by another caller stays within the group's cap.
  a.acquire({"other", "stalled0"}, 1, log.take("other-stalled"));
  a.acquire({"other", "fresh"}, 1, log.take("other-fresh"));
  ASSERT_TRUE(log.wait_for(10));
  EXPECT_EQ(log.order.back(), "other-fresh");
}

// Units of different sizes: a small ask that fits is never held behind a large one that does
// not, and an ask larger than the whole is served alone once nothing is held.
TEST(Admission, SizedAsksFitOrWaitAlone) {
  Log log;  // outlives the runtime and the admission, which may still answer it
  Runtime rt(vclock(), 2);
  Admission a(rt, {.what = "copy memory", .capacity = 100});
  a.acquire({"p1"}, 60, log.take("p1"));
  ASSERT_TRUE(log.wait_for(1));
  a.acquire({"p2"}, 50, log.take("big"));
  a.acquire({"p3"}, 30, log.take("small"));
  a.acquire({"p4"}, 500, log.take("huge"));
  ASSERT_TRUE(log.wait_for(2));
  EXPECT_EQ(log.order.back(), "small");
  log.release_one("p1");
  ASSERT_TRUE(log.wait_for(3));
  EXPECT_EQ(log.order.back(), "big");
  log.release_one("small");
  log.release_one("big");
  ASSERT_TRUE(log.wait_for(4));
  EXPECT_EQ(log.order.back(), "huge");
  EXPECT_EQ(a.usage().held, 500u);
}

// An ask passed over too often holds the turn, so a stream of small ones cannot starve it.
TEST(Admission, PatienceKeepsALargeAskFromStarving) {
  Log log;  // outlives the runtime and the admission, which may still answer it
  Runtime rt(vclock(), 2);
  Admission a(rt, {.what = "copy memory", .capacity = 100, .patience = 3});
  a.acquire({"s"}, 60, log.take("s"));
  rt.wait_idle();
  a.acquire({"big"}, 80, log.take("big"));
  for (int i = 0; i < 6; ++i) a.acquire({"s"}, 30, log.take("s"));
  rt.wait_idle();
  const auto big_at = [&] {
    std::lock_guard l(log.m);
    return std::find(log.order.begin(), log.order.end(), "big") - log.order.begin();
  };
  for (int i = 0; i < 8 && big_at() == static_cast<long>(log.grants()); ++i) {
    log.release_one("s");
    rt.wait_idle();
  }
  // Without patience it would come after all seven of the small ones.
  EXPECT_LE(big_at(), 4);
}

// Every wait ends on the runtime's clock with a text that names what it waited for; a dropped
// caller's waits end at once; the admission's end refuses what still waits.
TEST(Admission, EveryWaitEndsAndSaysWhatItWaitedFor) {
  Log log;  // outlives the runtime and the admission, which may still answer it
  auto clock = vclock();
  Runtime rt(clock, 2);
  auto a = std::make_unique<Admission>(rt, Admission::Options{.what = "shell command slots", .capacity = 1,
                                                              .wait_limit = Millis(5000)});
  a->acquire({"holder"}, 1, log.take("holder"));
  ASSERT_TRUE(log.wait_for(1));
  a->acquire({"late"}, 1, log.take("late"));
  a->acquire({"sooner"}, 1, log.take("sooner"), Millis(1000));
  for (int i = 0; i < 3; ++i) a->acquire({"gone"}, 1, log.take("gone"));
  a->acquire({"last"}, 1, log.take("last"), Millis(60'000));
  clock->advance(Millis(999));
  EXPECT_EQ(a->usage().waiting, 6u);
  clock->advance(Millis(1));
  ASSERT_TRUE(log.wait_for(1, 1));
  EXPECT_EQ(log.refusals[0], "shell command slots: its turn did not come within 1000 milliseconds");
  a->drop_caller("gone", "the page went");
  ASSERT_TRUE(log.wait_for(1, 4));
  EXPECT_EQ(log.refusals[3], "the page went");
  clock->advance(Millis(4000));
  ASSERT_TRUE(log.wait_for(1, 5));
  EXPECT_EQ(log.refusals[4], "shell command slots: its turn did not come within 5000 milliseconds");
  a.reset();
  ASSERT_TRUE(log.wait_for(1, 6));
  EXPECT_EQ(log.refusals[5], "shell command slots: the application is ending");
  // A grant that outlives its admission gives back nothing twice.
  log.release_one("holder");
}

// Holders that stall stop counting after a while, at most so many at once, so the bound over
// all stays bounded by their number.
TEST(Admission, StalledHoldersAreLetOffWithinABound) {
  Log log;  // outlives the runtime and the admission, which may still answer it
  auto clock = vclock();
  Runtime rt(clock, 2);
  Admission a(rt, {.what = "copy memory", .capacity = 10, .let_off_after = Millis(2000), .max_let_off = 2});
  for (const char* who : {"slow1", "slow2", "slow3"}) a.acquire({who}, 10, log.take(who));
  ASSERT_TRUE(log.wait_for(1));
  a.acquire({"quick"}, 1, log.take("quick"));
  clock->advance(Millis(1999));
  EXPECT_EQ(log.grants(), 1u);
  clock->advance(Millis(1));
  // slow1 is let off; slow2 goes in alone... and so is let off in its turn.
  ASSERT_TRUE(log.wait_for(2));
  clock->advance(Millis(2000));
  ASSERT_TRUE(log.wait_for(3));
  EXPECT_EQ(a.usage().let_off, 2u);
  // The third stays counted: no more than two are off.
  clock->advance(Millis(10'000));
  EXPECT_EQ(a.usage().let_off, 2u);
  rt.wait_idle();
  EXPECT_EQ(log.grants(), 3u);
}

// Ten thousand waiting asks hold no thread, and many threads asking and giving back at once
// never see more granted than the whole, with every continuation run exactly once.
TEST(Admission, WaitsHoldNoThreadAndTheBoundHoldsUnderMany) {
  Log log;  // outlives the runtime and the admission, which may still answer it
  Runtime rt(std::make_shared<platform::SystemClock>(), 4);
  Admission a(rt, {.what = "slots", .capacity = 8, .per_caller = 3});
  const auto threads_before = test::status_kib(getpid(), "Threads");
  a.acquire({"holder"}, 8, log.take("holder"));
  ASSERT_TRUE(log.wait_for(1));
  std::atomic<int> refused{0};
  for (int i = 0; i < 10'000; ++i)
    a.acquire({"w" + std::to_string(i % 50)}, 1, [&refused](Result<Admission::Grant> g) { refused += !g; },
              Millis(60'000));
  EXPECT_EQ(a.usage().waiting, 10'000u);
  EXPECT_LE(test::status_kib(getpid(), "Threads"), threads_before + 2);
  a.drop_caller("nobody", "none");
  for (int i = 0; i < 50; ++i) a.drop_caller("w" + std::to_string(i), "dropped");
  log.release_one("holder");

  std::atomic<std::int64_t> most{0};
  std::atomic<int> done{0};
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        a.acquire({"c" + std::to_string(t % 5)}, 1 + (i % 2), [&](Result<Admission::Grant> g) {
          if (g) {
            const auto now = static_cast<std::int64_t>(a.usage().held);
            std::int64_t m = most.load();
            while (now > m && !most.compare_exchange_weak(m, now)) {
            }
          }
          ++done;
        });
    });
  for (auto& t : ts) t.join();
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (done.load() < kThreads * kEach && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(done.load(), kThreads * kEach);
  rt.wait_idle();
  EXPECT_EQ(refused.load(), 10'000);
  EXPECT_LE(most.load(), 8);
  rt.wait_idle();
  EXPECT_EQ(a.usage().held, 0u);
  EXPECT_EQ(a.usage().waiting, 0u);
}

// A grant grows within the caps, or alone; a stalled holder let off by its own word.
TEST(Admission, GrantsGrowShrinkAndGoOff) {
  Runtime rt(vclock(), 2);
  Admission a(rt, {.what = "copy memory", .capacity = 100, .per_caller = 60, .max_let_off = 1});
  auto g = a.try_acquire({"p"}, 40);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->try_grow(100));  // alone: a file that grows is not cut
  EXPECT_EQ(a.usage().held, 140u);
  g->shrink(110);
  EXPECT_EQ(g->units(), 30u);
  auto h = a.try_acquire({"q"}, 50);
  ASSERT_TRUE(h);
  EXPECT_FALSE(g->try_grow(30));  // past the whole
  EXPECT_TRUE(g->try_grow(20));
  EXPECT_FALSE(a.try_acquire({"r"}, 1));
  EXPECT_TRUE(h->let_off());
  EXPECT_FALSE(g->let_off());  // one at most
  EXPECT_TRUE(a.try_acquire({"r"}, 40));
  EXPECT_EQ(a.usage().held, 50u);
  h->release();
  EXPECT_EQ(a.usage().let_off, 0u);
}

// An ask granted at once is taken on the thread that asks, as acquire() would grant it at
// once; whatever waits keeps its turn, also from an ask that would fit.
TEST(Admission, AnAskThatFitsAtOnceIsGrantedWhereItAsks) {
  Log log;  // outlives the runtime and the admission, which may still answer it
  Runtime rt(vclock(), 2);
  Admission a(rt, {.what = "copy memory", .capacity = 100, .per_caller = 60});
  auto g = a.acquire_now({"p"}, 50);
  ASSERT_TRUE(g);
  EXPECT_EQ(a.usage().held, 50u);
  EXPECT_FALSE(a.acquire_now({"p"}, 20));  // past its caller's share
  EXPECT_FALSE(a.acquire_now({"q"}, 60));  // past the whole
  a.acquire({"q"}, 60, log.take("q"));
  EXPECT_EQ(a.usage().waiting, 1u);
  // 10 would fit, but the waiting ask has the turn.
  EXPECT_FALSE(a.acquire_now({"r"}, 10));
  g->release();
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(log.order, std::vector<std::string>{"q"});
  auto r = a.acquire_now({"r"}, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(a.held_by("r"), 10u);
  r->release();
  EXPECT_EQ(a.usage().held, 60u);
}

// Let off from its caller only, a stalled holder leaves its caller room but still holds its
// share of the whole and of its group, until it goes.
TEST(Admission, AHolderLetOffFromItsCallerStillCountsInTheWholeAndItsGroup) {
  Runtime rt(vclock(), 2);
  Admission a(rt, {.what = "slots", .capacity = 4, .per_caller = 2, .per_group = 2, .max_let_off = 4,
                   .let_off_caller_only = true});
  auto g1 = a.try_acquire({"w", "h"}, 1);
  auto g2 = a.try_acquire({"w", "h"}, 1);
  ASSERT_TRUE(g1 && g2);
  EXPECT_FALSE(a.try_acquire({"w", "other"}, 1));  // the caller is full
  EXPECT_TRUE(g1->let_off());
  EXPECT_TRUE(g2->let_off());
  EXPECT_EQ(a.held_by("w"), 0u);
  EXPECT_EQ(a.usage().held, 2u);
  EXPECT_FALSE(a.try_acquire({"w", "h"}, 1));  // the group still holds both
  auto g3 = a.try_acquire({"w", "other"}, 1);
  auto g4 = a.try_acquire({"w", "other"}, 1);
  ASSERT_TRUE(g3 && g4);
  EXPECT_FALSE(a.try_acquire({"v", "third"}, 1));  // the whole counts the let-off ones
  g1->release();
  EXPECT_EQ(a.usage().held, 3u);
  EXPECT_EQ(a.usage().let_off, 1u);
  EXPECT_TRUE(a.try_acquire({"v", "h"}, 1));
  g2->release();
  g3->release();
  g4->release();
  EXPECT_EQ(a.usage().held, 0u);
  EXPECT_EQ(a.usage().let_off, 0u);
}

// A strand runs its steps one at a time in the order posted; a waiting step holds no thread,
// and a step may keep its turn past its return until the work it started ends.
TEST(Strand, StepsRunOneAtATimeInOrderAndWaitWithoutAThread) {
  Runtime rt(std::make_shared<platform::SystemClock>(), 4);
  auto strand = platform::Strand::make(rt);
  const auto threads_before = test::status_kib(getpid(), "Threads");
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> running{0}, most{0};
  platform::Strand::Turn parked;
  std::promise<void> first_ran;
  strand->post([&](platform::Strand::Turn t) {
    parked = std::move(t);  // holds the turn after it returns
    first_ran.set_value();
  });
  for (int i = 0; i < 5000; ++i)
    strand->post([&, i](platform::Strand::Turn) {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard l(m);
        order.push_back(i);
      }
      --running;
    });
  first_ran.get_future().wait();
  rt.wait_idle();
  EXPECT_EQ(strand->waiting(), 5000u);
  EXPECT_LE(test::status_kib(getpid(), "Threads"), threads_before + 1);
  parked.end();
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (strand->waiting() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  rt.wait_idle();
  std::lock_guard l(m);
  ASSERT_EQ(order.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace wux
