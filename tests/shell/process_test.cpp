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

extern char** environ;

namespace wux {
namespace {

struct Proc {
  pid_t pid = -1;
  int out = -1, err = -1;
};

Proc spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto k = kv.substr(0, kv.find('='));
    if (!env.count(k) && k.rfind("XDG_", 0) != 0 && k != "DISPLAY" && k != "WAYLAND_DISPLAY") envs.push_back(kv);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> ev, av;
  for (auto& s : envs) ev.push_back(s.data());
  ev.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  int o[2], e[2];
  EXPECT_EQ(pipe2(o, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(e, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  Proc p;
  EXPECT_EQ(posix_spawn(&p.pid, av[0], &fa, nullptr, av.data(), ev.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(o[1]);
  close(e[1]);
  p.out = o[0];
  p.err = e[0];
  return p;
}

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

int wait_exit(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

class Page {
 public:
  bool connect_to(const std::string& path, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~Page() {
    if (fd_ >= 0) close(fd_);
  }
  void send(const json& j) {
    std::string s = j.dump() + "\n";
    ASSERT_EQ(write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Next line that carries an id (events are skipped).
  json reply(int seconds = 20) {
    for (;;) {
      auto l = line(seconds);
      if (!l) return nullptr;
      auto j = json::parse(*l);
      if (j.contains("id")) return j;
    }
  }
  std::optional<std::string> line(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char b[65536];
      const ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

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
  Proc p = spawn({WUX_BIN, "--headless"}, e);
  EXPECT_EQ(wait_exit(p.pid, 20), 101);
  EXPECT_EQ(drain(p.err), "the generated application context panicked during its creation\n");
  struct stat st {};
  EXPECT_NE(stat(log_file().c_str(), &st), 0);  // nothing was built
  close(p.out);
  close(p.err);
}

}  // namespace
}  // namespace wux
