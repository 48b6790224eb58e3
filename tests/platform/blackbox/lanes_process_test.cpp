// One page's storm of long commands against another page's quick store calls, through two
// page connections of one headless process: the quick calls answer while the storm is still
// held, and the process's threads stay within the runtime's bounds.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "src/shell.h"
#include "support/proc_usage.h"
#include "support/process.h"

namespace wux::test {
namespace {

constexpr int kStormFirstId = 1000;

struct TwoPages {
  TwoPages() : w({}, {"--sim-control", dir / "control.sock"}) {}
  bool start() {
    if (!w.start() || !other.connect_to(w.socket_path(), 30)) return false;
    return control.connect_to(dir / "control.sock");
  }
  // Sends `n` calls of `cmd` on the first page, ids from kStormFirstId on.
  void storm(int n, const std::string& cmd, const json& args) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(w.page().send({{"id", kStormFirstId + i}, {"window", "main"}, {"cmd", cmd}, {"args", args}}));
  }
  // The quick calls of the other page; each must answer while no storm call has.
  void quick_calls_answer() {
    const std::vector<std::pair<std::string, json>> calls = {
        {"get_app_settings", json::object()},
        {"load_sessions", json::object()},
        {"get_account_kv", {{"key", "test-prep-ui"}}},
        {"set_account_kv", {{"key", "test-prep-ui"}, {"value", "k1"}}},
    };
    int id = 1;
    for (const auto& [cmd, args] : calls) {
      ASSERT_TRUE(other.send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}}));
      json r = other.reply(20);
      ASSERT_FALSE(r.is_null()) << cmd << " did not answer while the other page's storm was held";
      EXPECT_EQ(r["id"], id);
      EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
      ++id;
    }
  }
  // Reads the storm's answers: one each, none before `released` was set.
  void storm_answers(int n, const std::function<void(const json&)>& check) {
    std::set<int> seen;
    while (static_cast<int>(seen.size()) < n) {
      json r = w.page().reply(60);
      ASSERT_FALSE(r.is_null()) << seen.size() << " of " << n << " storm calls answered";
      const int id = r["id"].get<int>();
      ASSERT_TRUE(seen.insert(id).second) << "answered twice: " << id;
      check(r);
    }
  }

  TempDir dir;
  HeadlessWux w;
  Page other;
  SimControl control;
};

// Shell commands held by a lock the test keeps, more of them than the blocking pool has
// threads: the page's share of them runs and its children wait, the rest wait their turn;
// no thread of the process waits, so the other page's file call (a long job) and store
// calls answer meanwhile.
TEST(LanesProcess, ShellStormHoldsNoThreadsAndOtherPagesCallsAnswer) {
  TwoPages t;
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(t.w.call("get_app_settings").contains("ok"));

  const std::string lock = t.dir / "held";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const int storm = static_cast<int>(platform::BlockingPool{}.max) + 88;
  t.storm(storm, "run_command", {{"command", "flock -s '" + lock + "' echo done"}});

  // As many commands as one page may run at once have their child running, waiting for
  // the lock.
  auto waiting = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::ifstream comm(it->path() / "comm");
      std::string c;
      if (!std::getline(comm, c) || c != "flock") continue;
      std::ifstream cmdline(it->path() / "cmdline");
      const std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      n += all.find(lock) != std::string::npos;
    }
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const std::size_t running = shell::Bounds::kSlotsPerPage;
  while (waiting() < running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(waiting(), running);

  ASSERT_TRUE(t.other.send({{"id", 99}, {"window", "main"}, {"cmd", "file_size"}, {"args", {{"path", lock}}}}));
  json size = t.other.reply(20);
  ASSERT_FALSE(size.is_null()) << "a file call waited for the other page's shell commands";
  EXPECT_EQ(size["ok"], 0);
  t.quick_calls_answer();
  ASSERT_EQ(::flock(fd, LOCK_UN), 0);
  ::close(fd);
  t.storm_answers(storm, [](const json& r) {
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["output"], "done\n");
    EXPECT_EQ(r["ok"]["exit_code"], 0);
  });
}

// Device reads held by a busy sound server fill the blocking pool to its bound; the store
// calls of the other page run on their own lane and answer meanwhile, and the pool's bound
// holds for the storm as a whole.
TEST(LanesProcess, LongJobsFillingThePoolDoNotDelayOtherPagesStoreCalls) {
  TwoPages t;
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(t.w.call("get_app_settings").contains("ok"));
  const std::size_t bound = platform::BlockingPool{}.max;
  const int storm = static_cast<int>(bound) + 100;  // more than the pool runs at once

  t.control.ok("audio_hold_properties", {{"on", true}});
  t.storm(storm, "mic_native_devices", {{"outputSnapshot", true}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto held = [&] { return t.control.ok("audio_hold_properties")["held_reads"].get<std::size_t>(); };
  while (held() < bound && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(held(), bound) << "the pool runs at most its bound of long jobs at once";
  EXPECT_LE(threads_named(t.w.pid(), "wux-blocking"), bound);

  t.quick_calls_answer();
  EXPECT_EQ(held(), bound);
  t.control.ok("audio_hold_properties", {{"on", false}});
  t.storm_answers(storm, [](const json& r) { EXPECT_TRUE(r.contains("ok")) << r.dump(); });
}

}  // namespace
}  // namespace wux::test
