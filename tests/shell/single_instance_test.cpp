// Black-box tests of the single-instance guard: second starts with links beside a running
// headless Wux, each with the Wux's own home, XDG folders and runtime folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "support/harness.h"
#include "support/process.h"

namespace wux {
namespace {

using test::HeadlessWux;
using test::occurrences;
using test::OutputDrain;
using test::Proc;
using test::read_file;
using test::spawn;
using test::wait_exit;

// What the log says when a start that is Wux opens its own link, and when a Wux takes the link
// of a second start (on its main thread, before anything after it; the second-launch line
// beside it is written off that thread and may not be by the time Wux ends).
std::string opened_by_its_start(const std::string& link) {
  return fmt::format(R"([deep-link] the start opens ["{}"])", link);
}
std::string taken_from_a_start(const std::string& link) {
  return fmt::format(R"([deep-link] a second start opens ["{}"])", link);
}

// One second start of the executable with a link, its output read all along.
struct Start {
  std::string link;
  Proc proc;
  std::unique_ptr<OutputDrain> output = std::make_unique<OutputDrain>();
  std::optional<int> status;  // once it ended
  bool is_wux = false;        // it opened its own link: it is Wux

  Start(std::string l, const std::map<std::string, std::string>& env, const std::string& program = WUX_BIN)
      : link(std::move(l)), proc(spawn({program, "--headless", link}, env)) {
    output->start(proc.out, proc.err);
  }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;
  // One the test left running (it failed on the way) ends here, by its PID.
  ~Start() {
    if (!reap()) {
      kill(proc.pid, SIGKILL);
      waitpid(proc.pid, nullptr, 0);
    }
  }
  bool reap() {
    int st = 0;
    if (!status && waitpid(proc.pid, &st, WNOHANG) == proc.pid)
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status.has_value();
  }
};

// Waits (bounded) until a process sent SIGSTOP is stopped: its state in /proc is T.
bool stopped(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A Wux a test stopped runs again when the test leaves it, while it is the test's child.
struct Thaw {
  HeadlessWux& wux;
  ~Thaw() {
    if (wux.pid() > 0) kill(wux.pid(), SIGCONT);
  }
};

// Eight starts with a link each while the running Wux quits, the quit sent 0 to 40 ms after
// them: each start's link is handled exactly once, by the Wux that took it (and then quits) or
// by the start that is Wux after it, and at most one start is. Every other round the Wux is
// held still (SIGSTOP) from before the starts until after the quit, as a busy machine may
// hold it: what they all sent then meets at once when it runs again, where a running Wux
// meets it only now and then.
TEST(SingleInstanceProcess, EachLinkOfStartsBesideAQuittingWuxIsHandledOnce) {
  constexpr int kRounds = 60, kStarts = 8;
  constexpr std::chrono::milliseconds kHeld{45};
  int lost = 0, twice = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto lead = std::chrono::milliseconds(round % 9 * 5);
    const bool held = round % 2 == 1;
    SCOPED_TRACE(fmt::format("round {}, the quit {} ms after the starts{}", round, lead.count(),
                             held ? ", the Wux held until " + std::to_string(kHeld.count()) + " ms" : ""));
    HeadlessWux w;
    ASSERT_TRUE(w.start());
    ASSERT_EQ(w.call("greet", {{"name", "x"}})["ok"], "Hello, x! You've been greeted from C++!");
    const pid_t wux = w.pid();
    const Thaw thaw{w};
    if (held) {
      ASSERT_EQ(kill(wux, SIGSTOP), 0);
      ASSERT_TRUE(stopped(wux));
    }
    std::vector<std::unique_ptr<Start>> starts;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kStarts; ++i)
      starts.push_back(std::make_unique<Start>(fmt::format("davrel://study/r{}-s{}", round, i), w.env()));
    // The lead places the quit among the starts' hand-overs; nothing is checked by it.
    std::this_thread::sleep_until(started + lead);
    ASSERT_TRUE(w.page().send({{"id", 1}, {"window", "pet"}, {"cmd", "pet_quit"}, {"args", json::object()}}));
    if (held) {
      std::this_thread::sleep_until(started + kHeld);
      kill(wux, SIGCONT);
    }
    (void)w.page().reply(30);  // its answer, or the end of the connection as the process goes
    ASSERT_EQ(w.wait(30), 0);

    // Each start has handed over and ended, or is Wux: its own link named in the log, and
    // its loop running (the second "app started"), so that it ends on a signal as Wux does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string log = read_file(w.log_file());
      const bool second_running = occurrences(log, "] app started, version") >= 2;
      bool settled = true;
      for (auto& s : starts) {
        if (s->reap()) continue;
        s->is_wux = occurrences(log, opened_by_its_start(s->link)) > 0;
        settled = settled && s->is_wux && second_running;
      }
      if (settled) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The Wux a start became ends by its PID; what it took before is in the log by then.
    int wuxes = 0;
    for (auto& s : starts) {
      if (s->status) continue;
      ++wuxes;
      kill(s->proc.pid, SIGTERM);
      s->status = wait_exit(s->proc.pid, 30);
    }
    EXPECT_LE(wuxes, 1);
    const std::string log = read_file(w.log_file());
    for (auto& s : starts) {
      s->output->stop();
      EXPECT_EQ(s->status, 0) << s->link << ": " << s->output->err();
      const std::size_t handled =
          occurrences(log, opened_by_its_start(s->link)) + occurrences(log, taken_from_a_start(s->link));
      EXPECT_EQ(handled, 1u) << s->link << (s->is_wux ? " (the new Wux)" : "");
      lost += handled == 0;
      twice += handled > 1;
    }
    if (HasFailure()) {
      ADD_FAILURE() << "the log:\n" << log;
      break;
    }
  }
  EXPECT_EQ(lost, 0) << "links lost";
  EXPECT_EQ(twice, 0) << "links handled twice";
}

// A start that waits for a frozen Wux past its bound gives up, says so and ends with status 1:
// once the Wux runs again, that link is not opened. A Wux that comes back within the bound
// takes the link once. A start after either hands over as usual.
TEST(SingleInstanceProcess, AStartThatGaveUpOnAFrozenWuxIsNotTakenLater) {
  struct Case {
    const char* name;
    bool past_the_bound;
  };
  const Case cases[] = {{"frozen past the bound", true}, {"frozen a moment", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessWux w;
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(w.call("plugin:event|listen", {{"event", "deep-link://new-url"}})["ok"].is_number());
    const pid_t wux = w.pid();
    const Thaw thaw{w};
    ASSERT_EQ(kill(wux, SIGSTOP), 0);
    ASSERT_TRUE(stopped(wux));

    const std::string frozen_link = "davrel://study/while-frozen";
    std::vector<json> want;
    if (c.past_the_bound) {
      // The test build's shorter bound; the release one is 10 s.
      auto env = w.env();
      env["WUX_TEST_HAND_OVER_WAIT_MS"] = "1000";
      Start gave_up(frozen_link, env, WUX_TEST_BIN);
      gave_up.status = wait_exit(gave_up.proc.pid, 60);
      EXPECT_EQ(gave_up.status, 1);
      gave_up.output->stop();
      EXPECT_NE(gave_up.output->err().find("the running instance did not take the hand-over"), std::string::npos)
          << gave_up.output->err();
      kill(wux, SIGCONT);
    } else {
      Start late(frozen_link, w.env());
      // How long the freeze lasts; the start's answer is what is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(wux, SIGCONT);
      late.status = wait_exit(late.proc.pid, 60);
      EXPECT_EQ(late.status, 0);
      want.push_back(json::array({frozen_link}));
    }

    // Whatever the Wux does with the first link, it does before it takes the next.
    const std::string after = "davrel://study/after-the-freeze";
    Start next(after, w.env());
    next.status = wait_exit(next.proc.pid, 60);
    EXPECT_EQ(next.status, 0);
    want.push_back(json::array({after}));
    std::vector<json> heard;
    while (heard.empty() || heard.back() != json::array({after})) {
      const auto line = w.page().line(30);
      ASSERT_TRUE(line) << "heard " << json(heard).dump();
      const json j = json::parse(*line);
      if (j.value("event", "") == "deep-link://new-url") heard.push_back(j["payload"]);
    }
    EXPECT_EQ(heard, want);
    EXPECT_EQ(w.stop(), 0);
    const std::string log = read_file(w.log_file());
    EXPECT_EQ(occurrences(log, taken_from_a_start(frozen_link)), c.past_the_bound ? 0u : 1u) << log;
  }
}

}  // namespace
}  // namespace wux
