/*
 * Runs the launch set-up on a simulated app and checks the window it leaves, then tests the
 * runtime's timers and thread pools directly. The set-up test builds a new harness for each
 * argument list, so no case sees another's window. The runtime tests make their own Runtime, on a
 * virtual clock where exact milliseconds matter and on the system clock where real threads must
 * overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/debug_text.h"
#include "platform/core.h"
#include "platform/runtime.h"
#include "src/lib/run.h"
#include "src/lib/setup.h"
#include "support/harness.h"

namespace wux {
namespace {

TEST(Setup, OrdinaryLaunchShowsMainWindowAutostartStaysHidden) {
  // Only the exact text --autostart keeps the window hidden. An extra argument or a repeat changes
  // nothing, while capitals, a value after = or a single dash make it an ordinary launch.
  struct Case {
    std::vector<std::string> args;
    bool shown;
  } cases[] = {
      {{"wux"}, true},
      {{"wux", "--autostart"}, false},
      {{"wux", "x", "--autostart", "--autostart"}, false},
      {{"wux", "--AUTOSTART"}, true},
      {{"wux", "--autostart=1"}, true},
      {{"wux", "-autostart"}, true},
  };
  for (const auto& c : cases) {
    test::HarnessOptions o;
    o.args = c.args;
    test::Harness h(o);
    auto w = h.app().sim_window("main");
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w->is_visible());  // created hidden
    ASSERT_TRUE(setup_hook(h.app()));
    EXPECT_EQ(*w->is_visible(), c.shown) << testing::PrintToString(c.args);
    EXPECT_EQ(h.app().activations(), c.shown ? 1 : 0);
    EXPECT_EQ(w->logical_size().width, 382);
    EXPECT_EQ(w->logical_size().height, 552);
  }
}

TEST(Setup, SecondLaunchArgumentsInDebugForm) {
  EXPECT_EQ(debug_list({"/usr/bin/wux", "a b", "q\"x", "back\\slash", "nl\n"}),
            R"(["/usr/bin/wux", "a b", "q\"x", "back\\slash", "nl\n"])");
  EXPECT_EQ(debug_list({}), "[]");
}

TEST(Setup, InvokeKeysAreFreshZ85) {
  auto a = platform::make_invoke_key(), b = platform::make_invoke_key();
  ASSERT_TRUE(a && b);
  // Z85 writes 4 bytes as 5 characters, so 20 characters carry 16 bytes.
  EXPECT_EQ(a->size(), 20u);
  EXPECT_NE(*a, *b);
  // The Z85 reference vector.
  EXPECT_EQ(platform::z85_encode(std::string("\x86\x4F\xD2\x6F\xB5\x59\xF7\x5B", 8)), "HelloWorld");
}

TEST(Runtime, TimersFireOnTheVirtualClockOnly) {
  auto clock = std::make_shared<platform::VirtualClock>();
  platform::Runtime rt(clock, 2);
  std::atomic<int> fired{0};
  rt.after(platform::Millis(500), [&] { fired += 1; });
  auto cancelled = rt.after(platform::Millis(100), [&] { fired += 100; });
  rt.cancel(cancelled);
  // 499 ms is one short of the live timer but well past the cancelled one, which would add 100 if
  // it still ran.
  clock->advance(platform::Millis(499));
  rt.wait_idle();
  EXPECT_EQ(fired, 0);
  clock->advance(platform::Millis(1));
  rt.wait_idle();
  EXPECT_EQ(fired, 1);
  auto f = rt.blocking([] { return 42; });
  EXPECT_EQ(f.get(), 42);
}

// Jobs queued back to back, while a thread of the pool may still be polling for work after
// the last ones: the first waits for the second, so both must run at once on either pool.
TEST(Runtime, JobsQueuedBackToBackRunSideBySide) {
  platform::Runtime rt(std::make_shared<platform::SystemClock>(), 2);
  using Spawn = void (platform::Runtime::*)(std::function<void()>);
  for (Spawn spawn : {&platform::Runtime::spawn, &platform::Runtime::spawn_blocking}) {
    for (int round = 0; round < 300; ++round) {
      // The promises are shared because std::function needs a callable it can copy, and a promise
      // can only be moved.
      auto second_ran = std::make_shared<std::promise<void>>();
      auto first_done = std::make_shared<std::promise<bool>>();
      auto first = first_done->get_future();
      (rt.*spawn)([second = second_ran->get_future().share(), first_done] {
        // The bound turns a pool that runs the two jobs one after the other into a false result
        // instead of a hang.
        first_done->set_value(second.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
      });
      (rt.*spawn)([second_ran] { second_ran->set_value(); });
      ASSERT_TRUE(first.get()) << "round " << round;
      rt.wait_idle();
    }
  }
}

}  // namespace
}  // namespace wux
