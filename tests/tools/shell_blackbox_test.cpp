// `run_command` through the real executable's page socket, as a hostile page would use
// it: nothing a command started outlives its answer or the process, and the output of
// many commands together stays within one budget of memory.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/proc_usage.h"
#include "support/process.h"

namespace wux {
namespace {

using test::marked;

namespace fs = std::filesystem;
using test::HeadlessWux;

// Ends what a failing check left behind (the test's own commands only).
void end_marked(const std::string& marker) {
  for (pid_t p : marked(marker)) ::kill(p, SIGKILL);
}

using test::status_kib;

// Sends the calls at once and waits for every answer; the answers by id.
std::map<int, json> pipelined(HeadlessWux& w, const std::vector<json>& args, int first_id, int seconds = 60) {
  for (std::size_t i = 0; i < args.size(); ++i)
    EXPECT_TRUE(w.page().send({{"id", first_id + static_cast<int>(i)}, {"cmd", "run_command"}, {"args", args[i]}}));
  std::map<int, json> got;
  while (got.size() < args.size()) {
    json r = w.page().reply(seconds);
    if (r.is_null()) break;
    got[r["id"].get<int>()] = r;
  }
  return got;
}

TEST(ShellBlackBox, ATimeOutEndsEverythingTheCommandStarted) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  const std::string marker = "WUX_SHELL_PROBE=" + std::to_string(::getpid()) + "-timeout";
  const std::string env = "export " + marker + "; ";
  const char* cases[] = {
      "yes X | cat >/dev/null",                 // a pipeline: the shell waits for both
      "trap '' TERM; sleep 30",                 // deaf to SIGTERM, and so is what it starts
      "sleep 31 & kill -STOP $!; sleep 32",     // a stopped member in the background
      "(trap '' TERM; exec sleep 33) & exit 0",  // the shell gone, a member holds the pipe
  };
  for (const char* c : cases) {
    json r = w.call("run_command", {{"command", env + c}, {"timeoutMs", 500}});
    EXPECT_EQ(r["ok"], (json{{"output", "Command timed out after 500ms"}, {"exit_code", -1}})) << c;
    EXPECT_EQ(marked(marker), std::vector<pid_t>{}) << c;
    end_marked(marker);
  }
  // A command that ends by itself is answered as before.
  EXPECT_EQ(w.call("run_command", {{"command", env + "echo done"}})["ok"],
            (json{{"output", "done\n"}, {"exit_code", 0}}));
}

TEST(ShellBlackBox, TheProcessEndsTheCommandsStillRunning) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  const std::string marker = "WUX_SHELL_PROBE=" + std::to_string(::getpid()) + "-exit";
  ASSERT_TRUE(w.page().send({{"id", 1},
                             {"cmd", "run_command"},
                             {"args", {{"command", "export " + marker + "; trap '' TERM; sleep 40 | cat"}}}}));
  std::vector<pid_t> running;
  for (int i = 0; i < 2000 && (running = marked(marker)).size() < 2; ++i) ::usleep(5000);
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(w.stop(), 0);
  EXPECT_EQ(marked(marker), std::vector<pid_t>{});
  end_marked(marker);
}

TEST(ShellBlackBox, ParallelOutputStaysWithinOneBudget) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.call("greet", {{"name", "x"}}).contains("ok"));
  const std::size_t base = status_kib(w.pid(), "VmRSS");
  // Sixteen commands that print without end: each may keep 64 MiB of each stream, all
  // together 256 MiB.
  std::vector<json> calls(16, json{{"command", "yes 0123456789abcdef"}, {"timeoutMs", 3000}});
  auto got = pipelined(w, calls, 10);
  ASSERT_EQ(got.size(), 16u);
  for (auto& [id, r] : got) EXPECT_EQ(r["ok"]["output"], "Command timed out after 3000ms") << id;
  const std::size_t peak = status_kib(w.pid(), "VmHWM");
  const std::size_t after = status_kib(w.pid(), "VmRSS");
  EXPECT_LE(peak, base + (256 + 48) * 1024) << base << " -> peak " << peak;
  // What the commands held is given back once they are answered.
  EXPECT_LE(after, base + 32 * 1024) << base << " -> " << after;
}

}  // namespace
}  // namespace wux
