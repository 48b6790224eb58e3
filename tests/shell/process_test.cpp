// Black-box tests of the executable: started headless with its page socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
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

// Each test has its own home and runtime folder, so the processes it starts meet each other there
// and not an instance from another test or the user's session.
class ProcessTest : public testing::Test {
 protected:
  test::TempDir home;
  std::string runtime = home / "run";
  std::string sock = home / "page.sock";
  // Also creates the runtime folder, so it has to run before anything is placed inside. A repeated
  // call finds the folder there and returns the same map.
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
  // Counts by id: 1,000 replies with 1,000 different ids leave no room for a duplicate or a
  // missing one. Order does not matter, since id - 100 gives back the name that was sent.
  std::map<int, int> seen;
  for (int i = 0; i < 1000; ++i) {
    auto r = page.reply();
    ASSERT_TRUE(r.is_object());
    const int id = r["id"];
    ++seen[id];
    EXPECT_EQ(r["ok"], "Hello, " + std::to_string(id - 100) + "! You've been greeted from C++!");
  }
  EXPECT_EQ(seen.size(), 1000u);
  // Nothing may follow the last reply; a second answer to some call would show up here.
  EXPECT_FALSE(page.line(0));

  // A second launch hands over and ends with 0 before opening the log.
  Proc second = spawn({WUX_BIN, "--headless", "second \"arg\""}, env());
  EXPECT_EQ(wait_exit(second.pid, 20), 0);
  // The line is written by the first process, whose log may lag behind the second one's exit, so
  // the file is polled for up to ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  // The arguments are logged as quoted strings with inner quotes escaped, so second "arg" appears
  // with a backslash before each of its two quotes.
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

// A start that meets an instance which is ending (its exit has passed: it takes no launch)
// waits for that instance to go and is the instance itself, with its own link.
TEST_F(ProcessTest, AStartBesideAnEndingInstanceBecomesTheInstance) {
  // Called first because it creates the runtime folder, without which the mkdir below would fail.
  auto e = env();
  const std::string folder = runtime + "/com.davrel.wuxagent";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // From here the test plays the ending instance: it holds the lock and listens on the socket.
  // Close-on-exec matters, because a flock belongs to the open file description: a child that
  // inherited it would keep the lock held after the test closes its own copy.
  const int lock = open((folder + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string at = folder + "/instance.sock";
  // Strictly smaller leaves room for the terminating zero, which the zeroed address already holds.
  ASSERT_LT(at.size(), sizeof a.sun_path);
  at.copy(a.sun_path, at.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  // Started only once the lock is taken and the socket listens; any earlier and it could become
  // the instance at once, with no hand-over to refuse.
  Proc late = spawn({WUX_BIN, "--headless", "--page-socket", sock, "davrel://study/late"}, e);
  // The ending instance refuses the hand-over, then goes: its lock and its socket with it.
  pollfd pf{listener, POLLIN, 0};
  // Bounds the wait to 20 seconds, so that accept() does not block forever if the new process
  // never connects.
  ASSERT_EQ(poll(&pf, 1, 20'000), 1);
  const int c = accept(listener, nullptr, nullptr);
  ASSERT_GE(c, 0);
  // A single zero byte is the answer that declines the launch.
  const char refused = 0;
  EXPECT_EQ(write(c, &refused, 1), 1);
  close(c);
  // Keeps the lock for a while after the refusal, so the new process has to wait for it and cannot
  // simply succeed on its next try.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Closing does not remove instance.sock from the folder, so the new instance has to take over a
  // path that is still there.
  close(listener);
  close(lock);

  Page page;
  ASSERT_TRUE(page.connect_to(sock, 20)) << drain(late.err);
  page.send({{"id", 1}, {"cmd", "greet"}, {"args", {{"name", "x"}}}});
  EXPECT_EQ(page.reply()["ok"], "Hello, x! You've been greeted from C++!");
  const std::string opens = R"([deep-link] the start opens ["davrel://study/late"])";
  std::string text;
  // Up to 500 reads 20 ms apart, about ten seconds. The text is assigned inside the condition, so
  // the last read is at hand for the check and its failure message.
  for (int i = 0; i < 500 && (text = test::read_file(log_file())).find(opens) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(text.find(opens), std::string::npos) << text;
  kill(late.pid, SIGTERM);
  EXPECT_EQ(wait_exit(late.pid, 20), 0);
  close(late.out);
  close(late.err);
}

TEST_F(ProcessTest, FailedContextExitsWith101) {
  auto e = env();
  e["WUX_TEST_FAIL_CONTEXT"] = "1";
  // A test build: the release executable has no such hook.
  Proc p = spawn({WUX_TEST_BIN, "--headless"}, e);
  EXPECT_EQ(wait_exit(p.pid, 20), 101);
  // Compares the whole of the error output, so any further line there would fail the test too.
  EXPECT_EQ(drain(p.err), "the generated application context panicked during its creation\n");
  struct stat st {};
  EXPECT_NE(stat(log_file().c_str(), &st), 0);  // nothing was built
  close(p.out);
  close(p.err);
}

}  // namespace
}  // namespace wux
