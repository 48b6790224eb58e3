// The runtime's blocking pool and its waits that hold no thread.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "support/proc_usage.h"

namespace wux {
namespace {

using platform::BlockingPool;
using platform::Millis;
using platform::Runtime;
using namespace std::chrono_literals;

std::shared_ptr<platform::Clock> real_clock() { return std::make_shared<platform::SystemClock>(); }

// Polls `done` for at most `limit`.
template <class P>
bool within(std::chrono::milliseconds limit, P done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The threads a burst added end once idle past the limit; the core stays, and the pool grows
// again for the next burst.
TEST(BlockingPoolThreads, ThreadsPastTheCoreEndWhenIdle) {
  Runtime rt(real_clock(), 2, BlockingPool{.max = 64, .core = 3, .idle = Millis(100)});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> go;
    auto gate = go.get_future().share();
    std::atomic<int> running{0};
    for (int i = 0; i < 40; ++i)
      rt.spawn_blocking([gate, &running] {
        ++running;
        gate.wait();
      });
    ASSERT_TRUE(within(5s, [&] { return running.load() == 40; }));
    EXPECT_EQ(rt.blocking_threads(), 40u);
    go.set_value();
    rt.wait_idle();
    ASSERT_TRUE(within(5s, [&] { return rt.blocking_threads() == 3; })) << rt.blocking_threads();
  }
  // The core is never reaped.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rt.blocking_threads(), 3u);
}

// Jobs that each wait for an event signalled by a later job: with the waits held by no
// thread, a pool of one thread runs them all.
TEST(AwaitSignal, WaitsHoldNoPoolThread) {
  Runtime rt(real_clock(), 2, BlockingPool{.max = 1, .core = 1, .idle = Millis(100)});
  constexpr int kJobs = 200;
  std::vector<std::shared_ptr<Runtime::Awaiting>> waits(kJobs);
  std::atomic<int> signalled{0}, timed_out{0};
  std::promise<void> all;
  std::atomic<int> left{kJobs};
  for (int i = 0; i < kJobs; ++i) {
    rt.spawn_blocking([&, i] {
      waits[i] = rt.await_signal(Millis(30000), [&](bool s) {
        ++(s ? signalled : timed_out);
        if (--left == 0) all.set_value();
      });
    });
  }
  for (int i = 0; i < kJobs; ++i) rt.spawn_blocking([&, i] { waits[i]->signal(); });
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(signalled.load(), kJobs);
  EXPECT_EQ(timed_out.load(), 0);
  EXPECT_EQ(rt.blocking_threads(), 1u);
}

// Each wait settles once: by its signal, by its limit (real time, also on the virtual
// clock), or unsignalled when the runtime ends; a signal after the runtime is gone is
// nothing.
TEST(AwaitSignal, SettlesOnceBySignalLimitOrEnd) {
  std::shared_ptr<Runtime::Awaiting> late;
  std::atomic<int> late_runs{0};
  {
    Runtime rt(std::make_shared<platform::VirtualClock>(), 2);
    std::promise<bool> a, b;
    auto first = rt.await_signal(Millis(30000), [&](bool s) { a.set_value(s); });
    first->signal();
    first->signal();
    EXPECT_TRUE(a.get_future().get());
    auto second = rt.await_signal(Millis(20), [&](bool s) { b.set_value(s); });
    EXPECT_FALSE(b.get_future().get());
    second->signal();  // after its limit: nothing more runs
    rt.wait_idle();
    late = rt.await_signal(Millis(60000), [&](bool s) {
      EXPECT_FALSE(s);
      ++late_runs;
    });
  }
  EXPECT_EQ(late_runs.load(), 1);
  late->signal();
  EXPECT_EQ(late_runs.load(), 1);
}

// The quick lane takes short jobs while the blocking pool is full and more long jobs queue;
// each lane keeps its own bound.
TEST(BlockingPoolLanes, QuickJobsRunBesideAFullPool) {
  Runtime rt(real_clock(), 2, BlockingPool{.max = 4, .core = 1, .idle = Millis(5000), .quick = 2});
  std::latch release(1);
  std::atomic<int> long_done{0};
  for (int i = 0; i < 20; ++i)
    rt.spawn_blocking([&] {
      release.wait();
      ++long_done;
    });
  ASSERT_TRUE(within(5s, [&] { return rt.blocking_threads() == 4; }));
  std::atomic<int> quick_done{0};
  for (int i = 0; i < 50; ++i) rt.spawn_quick([&] { ++quick_done; });
  EXPECT_TRUE(within(5s, [&] { return quick_done.load() == 50; }));
  EXPECT_EQ(long_done.load(), 0);
  EXPECT_EQ(rt.blocking_threads(), 4u);
  EXPECT_LE(test::threads_named(::getpid(), "wux-quick"), 2u);
  release.count_down();
  rt.wait_idle();
  EXPECT_EQ(long_done.load(), 20);
}

// Many descriptors watched at once by one reactor thread: each watch fires once, on a worker,
// and a watch taken back before its descriptor is ready never fires.
TEST(RuntimeReactor, WatchesFireOnceAndUnwatchedOnesNever) {
  Runtime rt(real_clock(), 2);
  constexpr int kPipes = 200;
  std::vector<std::array<int, 2>> pipes(kPipes);
  std::vector<std::atomic<int>> fired(kPipes);
  std::vector<Runtime::WatchId> ids(kPipes);
  std::latch odd_ones(kPipes / 2);
  for (int i = 0; i < kPipes; ++i) {
    ASSERT_EQ(::pipe2(pipes[i].data(), O_CLOEXEC), 0);
    auto id = rt.when_readable(pipes[i][0], [&, i] {
      if (++fired[i] == 1 && i % 2) odd_ones.count_down();
    });
    ASSERT_TRUE(id) << id.error();
    ids[i] = *id;
  }
  for (int i = 0; i < kPipes; i += 2) rt.unwatch(ids[i]);
  for (auto& p : pipes) ASSERT_EQ(::write(p[1], "x", 1), 1);
  odd_ones.wait();
  rt.wait_idle();
  for (int i = 0; i < kPipes; ++i) EXPECT_EQ(fired[i].load(), i % 2) << i;
  EXPECT_EQ(test::threads_named(::getpid(), "wux-reactor"), 1u);
  // A descriptor that cannot be watched is refused.
  EXPECT_FALSE(rt.when_readable(-1, [] {}));
  for (auto& p : pipes) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

// A watch for room to write fires once a full pipe's reader takes bytes, and when the reader
// goes.
TEST(RuntimeReactor, AWriteWatchFiresWhenThereIsRoomOrNoReader) {
  Runtime rt(real_clock(), 2);
  for (const bool reader_goes : {false, true}) {
    std::array<int, 2> p{};
    ASSERT_EQ(::pipe2(p.data(), O_CLOEXEC | O_NONBLOCK), 0);
    const std::string chunk(4096, 'x');
    while (::write(p[1], chunk.data(), chunk.size()) > 0) {
    }
    std::promise<void> fired;
    auto id = rt.when_writable(p[1], [&] { fired.set_value(); });
    ASSERT_TRUE(id) << id.error();
    auto f = fired.get_future();
    if (reader_goes) {
      ::close(p[0]);
      p[0] = -1;
    } else {
      std::string buf(65536, '\0');
      ASSERT_GT(::read(p[0], buf.data(), buf.size()), 0);
    }
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready) << reader_goes;
    rt.unwatch(*id);
    rt.wait_idle();
    for (int fd : p)
      if (fd >= 0) ::close(fd);
  }
  EXPECT_FALSE(rt.when_writable(-1, [] {}));
}

}  // namespace
}  // namespace wux
