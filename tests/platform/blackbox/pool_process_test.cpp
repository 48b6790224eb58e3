// The blocking pool of the real headless process after a storm of async commands: the
// threads the storm added end by themselves, and the memory it used goes back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/proc_usage.h"
#include "support/process.h"

namespace wux::test {
namespace {

TEST(PoolProcess, StormOfCommandsLeavesNoThreadsOrMemory) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  const pid_t pid = w.pid();
  // Settled first: the start's own work is done.
  ASSERT_TRUE(w.call("read_log_tail", {{"maxBytes", 16}}).contains("ok"));
  const auto rss_before = rss_kib(pid);
  ASSERT_GT(rss_before, 0u);

  // Each command holds a pool thread for a moment and builds a large reply there.
  constexpr int kCalls = 100;
  const std::string cmd = "sleep 0.3; head -c 1000000 /dev/zero | tr '\\0' a";
  std::vector<int> ids;
  for (int i = 0; i < kCalls; ++i) {
    const int id = 10 + i;
    ASSERT_TRUE(w.page().send({{"id", id}, {"window", "main"}, {"cmd", "run_command"}, {"args", {{"command", cmd}}}}));
    ids.push_back(id);
  }
  std::size_t peak_threads = 0, peak_rss = 0;
  int answered = 0, ok = 0;
  while (answered < kCalls) {
    auto l = w.page().line(60);
    ASSERT_TRUE(l) << answered << " of " << kCalls << " answered";
    auto j = json::parse(*l);
    if (!j.contains("id")) continue;
    ++answered;
    ok += j.contains("ok") && j["ok"].value("output", "").size() == 1000000;
    if (answered % 20 == 1) {
      peak_threads = std::max(peak_threads, threads_named(pid, "wux-blocking"));
      peak_rss = std::max(peak_rss, rss_kib(pid));
    }
  }
  EXPECT_EQ(ok, kCalls);
  EXPECT_GT(peak_threads, 50u);

  // Bounded wait: idle threads past the core (4) end after a few seconds, and the arenas
  // the storm used give their free memory back (with sliding thresholds each kept megabytes).
  constexpr std::size_t kCore = 4, kLeftKib = 24 * 1024;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto settled = [&] { return threads_named(pid, "wux-blocking") <= kCore && rss_kib(pid) < rss_before + kLeftKib; };
  while (!settled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(threads_named(pid, "wux-blocking"), kCore);
  EXPECT_LT(rss_kib(pid), rss_before + kLeftKib) << "before " << rss_before << " KiB, peak " << peak_rss << " KiB";
  // The process still answers as before.
  EXPECT_TRUE(w.call("read_log_tail", {{"maxBytes", 16}}).contains("ok"));
}

}  // namespace
}  // namespace wux::test
