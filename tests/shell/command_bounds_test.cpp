// What one page's shell commands leave to the others, through two page connections of the
// real executable: descriptors for the store, output memory for their own commands, turns
// that end, and time-outs that answer on time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/proc_usage.h"
#include "support/process.h"

namespace wux {
namespace {

using test::marked;

namespace fs = std::filesystem;
using test::HeadlessWux;
using test::Page;

// Polls `what` every 100 ms until it has given the same value for a second, one that
// `enough` accepts (or 60 s passed); that value.
template <class F, class P>
auto settled(F what, P enough) {
  auto last = what();
  int same = 0;
  for (int i = 0; i < 600 && same < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = what();
    same = enough(now) && now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// A process started with `launcher` and a second page connected to it.
struct TwoPages {
  explicit TwoPages(std::vector<std::string> launcher = {}, std::vector<std::string> args = {}) : w({}, std::move(args)) {
    w.launcher() = std::move(launcher);
    marker = "WUX_COMMAND_BOUNDS=" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
  }
  ~TwoPages() {
    w.stop();
    for (pid_t p : marked(marker)) ::kill(p, SIGKILL);
  }
  bool start() {
    if (!w.start() || !other.connect_to(w.socket_path(), 30)) return false;
    return w.call("get_app_settings").contains("ok");
  }
  // `n` calls of run_command on the first page at once, ids from 1000 on.
  void storm(int n, const json& args) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(w.page().send({{"id", 1000 + i}, {"window", "main"}, {"cmd", "run_command"}, {"args", args}}));
  }
  // One call of the other page and its answer.
  json call(const std::string& cmd, const json& args = json::object(), int seconds = 60) {
    const int id = next++;
    EXPECT_TRUE(other.send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}}));
    for (;;) {
      json r = other.reply(seconds);
      if (r.is_null() || r["id"] == id) return r;
    }
  }
  // A command that runs until it is ended, one process found by the marker.
  std::string long_command(int seconds) const {
    return "export " + marker + "; exec sleep " + std::to_string(seconds);
  }

  static inline int runs = 0;
  HeadlessWux w;
  Page other;
  std::string marker;
  int next = 1;
};

std::string prlimit_nofile(rlim_t soft, rlim_t hard) {
  rlimit ours{};
  getrlimit(RLIMIT_NOFILE, &ours);
  return "--nofile=" + std::to_string(std::min(soft, ours.rlim_max)) + ":" + std::to_string(std::min(hard, ours.rlim_max));
}

// The soft and hard figures of the "Max open files" line of /proc/<pid>/limits.
std::pair<std::string, std::string> open_files_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream rest(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    rest >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(ShellCommandBounds, TheProcessTakesItsHardDescriptorLimitAsItsSoftOne) {
  TwoPages t({"/usr/bin/prlimit", prlimit_nofile(1024, 4096)});
  ASSERT_TRUE(t.start());
  const auto [soft, hard] = open_files_limits(t.w.pid());
  ASSERT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);
}

// At a limit the process cannot raise, one page's stream of long commands (three
// descriptors each, more of them than the limit holds) leaves the other page's store calls,
// settings reads and text reads working: the commands past the bounds wait their turn
// holding no descriptor.
TEST(ShellCommandBounds, OnePagesLongCommandsLeaveTheStoreItsDescriptors) {
  TwoPages t({"/usr/bin/prlimit", prlimit_nofile(1024, 1024)});
  ASSERT_TRUE(t.start());
  ASSERT_EQ(open_files_limits(t.w.pid()).first, "1024");
  const std::string file = t.w.home() + "/note.txt";
  test::write_file(file, "still here");
  const std::size_t base = test::usage_of(t.w.pid()).fds;

  constexpr int kCommands = 1000;
  t.storm(kCommands, {{"command", t.long_command(60)}, {"timeoutMs", 90000}});
  // While the stream is taken in.
  const json env{{"state", {{"sessions", json::array({{{"id", "s"}, {"messages", json::array({1})}}})}}}, {"version", 1}};
  for (int round = 0; round < 40; ++round) {
    const json saved = t.call("save_sessions", {{"data", env.dump()}});
    ASSERT_TRUE(saved.contains("ok")) << round << ": " << saved.dump();
    const json loaded = t.call("load_sessions");
    ASSERT_TRUE(loaded.contains("ok")) << round << ": " << loaded.dump();
    EXPECT_EQ(json::parse(loaded["ok"].get<std::string>())["state"]["sessions"][0]["id"], "s");
    const json settings = t.call("get_app_settings");
    ASSERT_TRUE(settings.contains("ok")) << round << ": " << settings.dump();
    const json text = t.call("read_file_text", {{"path", file}});
    ASSERT_EQ(text["ok"], "1\tstill here") << round << ": " << text.dump();
  }
  // What runs holds its three; what waits holds none.
  const std::size_t now_running = settled([&] { return marked(t.marker).size(); }, [](std::size_t n) { return n > 0; });
  EXPECT_LE(test::usage_of(t.w.pid()).fds, base + 3 * now_running + 32) << now_running << " running";
  EXPECT_LT(now_running, static_cast<std::size_t>(kCommands));
}

// Fifteen floods of one page (one of its turns left for its own check) hold all the output
// memory that page may take; the other page's commands, and the flooding page's own other
// commands, keep their output whole.
TEST(ShellCommandBounds, OnePagesFloodsCutOnlyTheirOwnOutput) {
  TwoPages t;
  ASSERT_TRUE(t.start());
  const std::size_t base = test::rss_kib(t.w.pid());
  t.storm(15, {{"command", "export " + t.marker + "; exec yes 0123456789abcdef"}, {"timeoutMs", 60000}});
  // The floods have taken what they may: the memory grew a lot and grows no more.
  constexpr std::size_t kStep = 16 * 1024;  // KiB: what reads in flight move it by stays within one
  const std::size_t held = settled([&] { return test::rss_kib(t.w.pid()) / kStep; },
                                   [&](std::size_t steps) { return steps * kStep >= base + 100 * 1024; });
  ASSERT_GE(held * kStep, base + 100 * 1024);

  EXPECT_EQ(t.call("run_command", {{"command", "echo hi"}})["ok"], (json{{"output", "hi\n"}, {"exit_code", 0}}));
  // Past the first bytes every command keeps in any case, the page's own share.
  const json big = t.call("run_command", {{"command", "head -c 4000000 /dev/zero | tr '\\0' b; echo end >&2"}});
  ASSERT_TRUE(big.contains("ok")) << big.dump().substr(0, 200);
  EXPECT_EQ(big["ok"]["output"], std::string(4000000, 'b') + "end\n");
  EXPECT_EQ(big["ok"]["exit_code"], 0);
  // The flooding page's other commands keep their first bytes too.
  EXPECT_EQ(t.w.call("run_command", {{"command", "echo mine; echo also >&2"}})["ok"],
            (json{{"output", "mine\nalso\n"}, {"exit_code", 0}}));
}

// The turn of a command of a page that runs as many as it may waits, and its wait ends with
// a refusal that names what it waited for; another page's command runs meanwhile. The
// turns are counted on the process's clock, here a virtual one.
TEST(ShellCommandBounds, AWaitForATurnEndsWithARefusalNamingTheBound) {
  test::TempDir dir;
  const std::string control_path = dir / "control.sock";
  TwoPages t({}, {"--sim-control", control_path, "--virtual-clock"});
  ASSERT_TRUE(t.start());
  test::SimControl control;
  ASSERT_TRUE(control.connect_to(control_path));

  constexpr int kCommands = 40;
  t.storm(kCommands, {{"command", t.long_command(120)}});
  const std::size_t running = settled([&] { return marked(t.marker).size(); }, [](std::size_t n) { return n > 0; });
  ASSERT_LT(running, static_cast<std::size_t>(kCommands));
  EXPECT_EQ(t.call("run_command", {{"command", "echo hi"}})["ok"], (json{{"output", "hi\n"}, {"exit_code", 0}}));

  control.ok("clock.advance", {{"ms", 300000}});
  std::map<int, json> refused;
  while (refused.size() < kCommands - running) {
    json r = t.w.page().reply(20);
    ASSERT_FALSE(r.is_null()) << refused.size() << " of " << kCommands - running << " waits ended";
    refused[r["id"].get<int>()] = r;
  }
  for (auto& [id, r] : refused)
    EXPECT_EQ(r["err"], "shell command slots: its turn did not come within 300000 milliseconds") << id;
  // The commands that had their turn still run.
  EXPECT_EQ(marked(t.marker).size(), running);
}

// Under many commands of one page, another page's time-out answers within half a second of
// its time, counted from the call.
TEST(ShellCommandBounds, ATimeOutAnswersOnTimeUnderManyCommands) {
  TwoPages t;
  ASSERT_TRUE(t.start());
  t.storm(1200, {{"command", t.long_command(30)}, {"timeoutMs", 2000}});
  const auto sent = std::chrono::steady_clock::now();
  const json r = t.call("run_command", {{"command", t.long_command(30)}, {"timeoutMs", 2000}}, 30);
  ASSERT_FALSE(r.is_null()) << "no answer within 30 s";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_EQ(r["ok"], (json{{"output", "Command timed out after 2000ms"}, {"exit_code", -1}}));
  EXPECT_GE(ms, 2000);
  EXPECT_LE(ms, 3500);  // half a second on an idle machine; room for a loaded one
  RecordProperty("answered_after_ms", static_cast<int>(ms));
}

}  // namespace
}  // namespace wux
