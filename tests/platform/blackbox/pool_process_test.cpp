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
  TempDir dir;
  HeadlessWux w({}, {"--sim-control", dir / "control.sock"});
  ASSERT_TRUE(w.start());
  SimControl control;
  ASSERT_TRUE(control.connect_to(dir / "control.sock"));
  const pid_t pid = w.pid();
  const std::string file = dir / "attachment";
  write_file(file, std::string(750000, 'a'));
  // Settled first: the start's own work is done.
  ASSERT_TRUE(w.call("read_log_tail", {{"maxBytes", 16}}).contains("ok"));
  const auto rss_before = rss_kib(pid);
  ASSERT_GT(rss_before, 0u);

  // Device reads held by a busy sound server keep pool threads; the file reads beside them
  // each take a thread of their own and build a large reply there.
  constexpr int kHeld = 60, kReads = 100;
  control.ok("audio_hold_properties", {{"on", true}});
  int id = 10;
  for (int i = 0; i < kHeld; ++i)
    ASSERT_TRUE(w.page().send({{"id", id++}, {"window", "main"}, {"cmd", "mic_native_devices"}, {"args", {{"outputSnapshot", true}}}}));
  for (int i = 0; i < kReads; ++i)
    ASSERT_TRUE(w.page().send({{"id", id++}, {"window", "main"}, {"cmd", "read_file_base64"}, {"args", {{"path", file}}}}));
  std::size_t peak_threads = 0, peak_rss = 0;
  int answered = 0, ok = 0;
  while (answered < kHeld + kReads) {
    if (answered == kReads) control.ok("audio_hold_properties", {{"on", false}});
    auto l = w.page().line(60);
    ASSERT_TRUE(l) << answered << " of " << kHeld + kReads << " answered";
    auto j = json::parse(*l);
    if (!j.contains("id")) continue;
    ++answered;
    ok += j.contains("ok") && (j["ok"].is_object() || j["ok"].get<std::string>().size() == 1000000);
    if (answered % 20 == 1) {
      peak_threads = std::max(peak_threads, threads_named(pid, "wux-blocking"));
      peak_rss = std::max(peak_rss, rss_kib(pid));
    }
  }
  EXPECT_EQ(ok, kHeld + kReads);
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
