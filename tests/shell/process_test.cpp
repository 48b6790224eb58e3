// Black-box tests of the executable: started headless with its page socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "base/json.h"
#include "support/harness.h"
#include "support/process.h"

namespace wux {
namespace {

using test::Page;
using test::Proc;
using test::drain;
using test::spawn;
using test::wait_exit;

class ProcessTest : public testing::Test {
 protected:
  test::TempDir home;
  std::string runtime = home / "run";
  std::string sock = home / "page.sock";
  std::map<std::string, std::string> env() {
    mkdir(runtime.c_str(), 0700);
    return {{"HOME", home.path()}, {"XDG_RUNTIME_DIR", runtime}};
  }
  std::string log_file() { return home / ".local/state/com.davrel.wuxagent/logs/wux-agent.log"; }
};

TEST_F(ProcessTest, PageSocketCommandsSecondLaunchAndStop) {
  Proc first = spawn({WUX_BIN, "--headless", "--page-socket", sock}, env());
  Page page;
  ASSERT_TRUE(page.connect_to(sock, 20));

  page.send({{"id", 1}, {"window", "main"}, {"cmd", "greet"}, {"args", {{"name", "x"}}}});
  EXPECT_EQ(page.reply(), json({{"id", 1}, {"ok", "Hello, x! You've been greeted from C++!"}}));
  page.send({{"id", 2}, {"cmd", "no_such_command"}, {"args", json::object()}});
  EXPECT_EQ(page.reply()["err"], "command no_such_command not found");
  page.send({{"id", 3}, {"cmd", "greet"}, {"args", json::object()}});
  EXPECT_NE(page.reply()["err"].get<std::string>().find("missing required key name"), std::string::npos);
  page.send({{"id", 4}, {"cmd", "greet"}, {"args", {{"name", 1}}}});
  EXPECT_NE(page.reply()["err"].get<std::string>().find("invalid type"), std::string::npos);

  // 1,000 calls in flight: each answered exactly once.
  for (int i = 0; i < 1000; ++i)
    page.send({{"id", 100 + i}, {"cmd", "greet"}, {"args", {{"name", std::to_string(i)}}}});
  std::map<int, int> seen;
  for (int i = 0; i < 1000; ++i) {
    auto r = page.reply();
    ASSERT_TRUE(r.is_object());
    const int id = r["id"];
    ++seen[id];
    EXPECT_EQ(r["ok"], "Hello, " + std::to_string(id - 100) + "! You've been greeted from C++!");
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_FALSE(page.line(0));

  // A second launch hands over and ends with 0 before opening the log.
  Proc second = spawn({WUX_BIN, "--headless", "second \"arg\""}, env());
  EXPECT_EQ(wait_exit(second.pid, 20), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  const std::string expected =
      std::string("[single-instance] second launch blocked, argv: [\"") + WUX_BIN + "\", \"--headless\", \"second \\\"arg\\\"\"]";
  while (std::chrono::steady_clock::now() < deadline) {
    text = test::read_file(log_file());
    if (text.find(expected) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_NE(text.find("][wux_agent_desktop_lib][INFO] app started, version 0.3.4\n"), std::string::npos);
  // Only the first process wrote a start line.
  EXPECT_EQ(text.find("app started"), text.rfind("app started"));

  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid, 20), 0);
  close(first.out);
  close(first.err);
  close(second.out);
  close(second.err);
}

TEST_F(ProcessTest, FailedContextExitsWith101) {
  auto e = env();
  e["WUX_TEST_FAIL_CONTEXT"] = "1";
  // A test build: the release executable has no such hook.
  Proc p = spawn({WUX_TEST_BIN, "--headless"}, e);
  EXPECT_EQ(wait_exit(p.pid, 20), 101);
  EXPECT_EQ(drain(p.err), "the generated application context panicked during its creation\n");
  struct stat st {};
  EXPECT_NE(stat(log_file().c_str(), &st), 0);  // nothing was built
  close(p.out);
  close(p.err);
}

}  // namespace
}  // namespace wux
