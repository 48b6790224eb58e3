// One page's storm of long commands against another page's quick store calls, through two
// page connections of one headless process: the quick calls answer while the storm is still
// held, and the process's threads stay within the runtime's bounds.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "src/lib/lanes.h"
#include "src/shell.h"
#include "src/sqlite.h"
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

  // One call of the other page: its answer, and how long it took to come.
  json timed(int id, const std::string& cmd, const json& args, std::chrono::milliseconds& took) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!other.send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}})) return nullptr;
    json r = other.reply(10);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return r;
  }
  // A call of the first page that the main thread answers: every call sent before it has been
  // handed on. The storm's answers that came first go to `early`.
  void settle(std::vector<json>& early) {
    ASSERT_TRUE(w.page().send({{"id", 1}, {"window", "main"}, {"cmd", "get_app_language"}, {"args", json::object()}}));
    for (;;) {
      json r = w.page().reply(60);
      ASSERT_FALSE(r.is_null());
      if (r["id"] == 1) return;
      early.push_back(std::move(r));
    }
  }

  TempDir dir;
  HeadlessWux w;
  Page other;
  SimControl control;
};

// Holds the write lock of a database file from this process, as another program would.
struct WriteLock {
  explicit WriteLock(const std::string& path) {
    auto d = sqlite::Db::open(path);
    if (!d) return;
    db = std::make_unique<sqlite::Db>(std::move(*d));
    held = static_cast<bool>(db->exec("BEGIN EXCLUSIVE"));
  }
  void release() {
    if (held) (void)db->exec("COMMIT");
    held = false;
  }
  ~WriteLock() { release(); }
  std::unique_ptr<sqlite::Db> db;
  bool held = false;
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

// Device reads held by a busy sound server fill the blocking pool to its bound (each page
// holds its share, so the storm comes from enough pages to fill it); the store calls of
// another page run on their own lane and answer meanwhile, and the pool's bound holds for
// the storm as a whole.
TEST(LanesProcess, LongJobsFillingThePoolDoNotDelayOtherPagesStoreCalls) {
  TwoPages t;
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(t.w.call("get_app_settings").contains("ok"));
  const std::size_t bound = platform::BlockingPool{}.max;
  const std::size_t share = DispatchShares::long_per_page;
  // More than the pool runs at once, from one page more than it takes to fill it.
  const std::size_t pages = bound / share + 1;
  const int each = static_cast<int>(share) + 12;
  ASSERT_GE(pages * each, bound + 100);
  std::vector<std::unique_ptr<Page>> more;
  std::vector<Page*> storming{&t.w.page()};
  while (storming.size() < pages) {
    more.push_back(std::make_unique<Page>());
    ASSERT_TRUE(more.back()->connect_to(t.w.socket_path(), 30));
    storming.push_back(more.back().get());
  }

  t.control.ok("audio_hold_properties", {{"on", true}});
  for (Page* p : storming)
    for (int i = 0; i < each; ++i)
      ASSERT_TRUE(p->send({{"id", kStormFirstId + i}, {"window", "main"}, {"cmd", "mic_native_devices"},
                           {"args", {{"outputSnapshot", true}}}}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto held = [&] { return t.control.ok("audio_hold_properties")["held_reads"].get<std::size_t>(); };
  while (held() < bound && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(held(), bound) << "the pool runs at most its bound of long jobs at once";
  EXPECT_LE(threads_named(t.w.pid(), "wux-blocking"), bound);

  t.quick_calls_answer();
  EXPECT_EQ(held(), bound);
  t.control.ok("audio_hold_properties", {{"on", false}});
  for (Page* p : storming) {
    std::set<int> seen;
    while (static_cast<int>(seen.size()) < each) {
      json r = p->reply(60);
      ASSERT_FALSE(r.is_null()) << seen.size() << " of " << each << " storm calls answered";
      ASSERT_TRUE(seen.insert(r["id"].get<int>()).second) << "answered twice: " << r["id"];
      EXPECT_TRUE(r.contains("ok")) << r.dump();
    }
  }
}

// A page's thousand device reads held by a busy sound server take its share of the long
// pool, no more; the rest wait holding no thread, and another page's file calls find a
// thread at once.
TEST(LanesProcess, APagesHeldLongJobsLeaveThreadsForAnotherPagesFileCalls) {
  TwoPages t;
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(t.w.call("get_app_settings").contains("ok"));
  const std::string small = t.dir / "small.txt";
  write_file(small, std::string(1024, 'x'));
  const std::size_t share = DispatchShares::long_per_page;
  constexpr int kStorm = 1000;
  // The document reader is loaded once, before.
  ASSERT_TRUE(t.other.send({{"id", 90}, {"window", "main"}, {"cmd", "read_file_text"}, {"args", {{"path", small}}}}));
  ASSERT_TRUE(t.other.reply(30).contains("ok"));

  t.control.ok("audio_hold_properties", {{"on", true}});
  t.storm(kStorm, "mic_native_devices", {{"outputSnapshot", true}});
  auto held = [&] { return t.control.ok("audio_hold_properties")["held_reads"].get<std::size_t>(); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (held() < share && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const std::vector<std::pair<std::string, json>> calls = {
      {"read_file_text", {{"path", small}}},
      {"file_size", {{"path", small}}},
      {"agent_list_dir", {{"path", t.dir.path()}}},
  };
  int id = 1;
  for (const auto& [cmd, args] : calls) {
    std::chrono::milliseconds took{};
    json r = t.timed(id, cmd, args, took);
    ASSERT_FALSE(r.is_null()) << cmd << " waited for the other page's held device reads";
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    EXPECT_LT(took.count(), 1000) << cmd;
    std::cout << "[ figure ] " << cmd << " beside a held storm: " << took.count() << " ms\n";
    ++id;
  }
  EXPECT_EQ(held(), share) << "one page's long jobs hold its share of the pool";
  t.control.ok("audio_hold_properties", {{"on", false}});
  t.storm_answers(kStorm, [](const json& r) { EXPECT_TRUE(r.contains("ok")) << r.dump(); });
}

// A page's pipelined large session saves wait for their turn in the saves' lane, not in
// quick threads: while the first is held by another program's write lock, the other page's
// store and microphone calls answer at once; the saves then apply in the order sent.
TEST(LanesProcess, APagesQueuedSavesLeaveTheOtherPagesStoreCallsRoom) {
  TwoPages t;
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(t.w.call("get_app_settings").contains("ok"));
  ASSERT_TRUE(t.w.call("get_account_kv", {{"key", "test-prep-ui"}}).contains("ok"));  // the account's file exists
  WriteLock lock(t.w.home() + "/.wux-agent/accounts/_pending/data.db");
  ASSERT_TRUE(lock.held);

  const std::string message(2'700'000, 'm');
  constexpr int kSaves = 24;  // three times the quick threads
  for (int i = 0; i < kSaves; ++i) {
    json delta{{"upserts", json::array({{{"id", "s"}, {"messages", json::array({message, i})}}})},
               {"deletedIds", json::array()},
               {"order", {"s"}},
               {"meta", {{"activeSessionId", "s"}, {"autoAccept", false}, {"version", i}}}};
    ASSERT_TRUE(t.w.page().send(
        {{"id", kStormFirstId + i}, {"window", "main"}, {"cmd", "save_sessions_delta"}, {"args", {{"data", delta.dump()}}}}));
  }
  std::vector<json> answers;
  t.settle(answers);

  const std::vector<std::pair<std::string, json>> calls = {
      {"get_app_settings", json::object()},
      {"load_sessions", json::object()},
      {"get_account_kv", {{"key", "test-prep-ui"}}},
      {"mic_permission_request", json::object()},
  };
  int id = 1;
  for (const auto& [cmd, args] : calls) {
    std::chrono::milliseconds took{};
    json r = t.timed(id, cmd, args, took);
    ASSERT_FALSE(r.is_null()) << cmd << " waited for the other page's saves";
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    EXPECT_LT(took.count(), 1000) << cmd;
    std::cout << "[ figure ] " << cmd << " beside queued saves: " << took.count() << " ms\n";
    ++id;
  }
  lock.release();

  while (static_cast<int>(answers.size()) < kSaves) {
    json r = t.w.page().reply(120);
    ASSERT_FALSE(r.is_null()) << answers.size() << " of " << kSaves << " saves answered";
    answers.push_back(std::move(r));
  }
  std::set<int> seen;
  for (const auto& r : answers) {
    ASSERT_TRUE(seen.insert(r["id"].get<int>()).second) << "answered twice: " << r["id"];
    // The first may have waited out the busy time-out while the rest were sent.
    EXPECT_TRUE(r.contains("ok") || r["err"] == "database is locked") << r.dump().substr(0, 300);
  }
  json stored = json::parse(t.w.call("load_sessions")["ok"].get<std::string>());
  EXPECT_EQ(stored["version"], kSaves - 1);
  EXPECT_EQ(stored["state"]["sessions"][0]["messages"][1], kSaves - 1);
}

// Another program holds the account database's write lock: a page's account writes sleep
// on it (in at most the database's share of quick threads), and another page's calls on
// the device database or on none answer at once.
TEST(LanesProcess, WritesWaitingOnOneDatabasesLockLeaveTheOthersThreads) {
  TwoPages t;
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(t.w.call("get_account_kv", {{"key", "test-prep-ui"}}).contains("ok"));
  WriteLock lock(t.w.home() + "/.wux-agent/accounts/_pending/data.db");
  ASSERT_TRUE(lock.held);
  constexpr int kWrites = 16;
  t.storm(kWrites, "set_account_kv", {{"key", "test-prep-ui"}, {"value", "held"}});
  std::vector<json> answers;
  t.settle(answers);

  const std::vector<std::pair<std::string, json>> calls = {
      {"get_app_settings", json::object()},
      {"mic_native_stop", {{"requestId", 1}}},
  };
  int id = 1;
  for (const auto& [cmd, args] : calls) {
    std::chrono::milliseconds took{};
    json r = t.timed(id, cmd, args, took);
    ASSERT_FALSE(r.is_null()) << cmd << " waited for the other page's locked writes";
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    // Well inside the database's busy time-out (5 s), the wait the fault shows.
    EXPECT_LT(took.count(), 1000) << cmd;
    std::cout << "[ figure ] " << cmd << " beside writes on a locked database: " << took.count() << " ms\n";
    ++id;
  }
  EXPECT_TRUE(answers.empty()) << "a write answered while the lock was held: " << answers.front().dump();
  lock.release();
  while (static_cast<int>(answers.size()) < kWrites) {
    json r = t.w.page().reply(60);
    ASSERT_FALSE(r.is_null()) << answers.size() << " of " << kWrites << " writes answered";
    EXPECT_TRUE(r.contains("ok") || r["err"] == "database is locked") << r.dump();
    answers.push_back(std::move(r));
  }
  EXPECT_EQ(t.w.call("get_account_kv", {{"key", "test-prep-ui"}})["ok"], "held");
}

}  // namespace
}  // namespace wux::test
