#pragma once
// Black-box helpers: start the real executable headless with its page socket and talk to
// it as the page does, one JSON object per line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/harness.h"

extern char** environ;

namespace wux::test {

struct Proc {
  pid_t pid = -1;
  int out = -1, err = -1;
};

inline Proc spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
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

inline std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

inline int wait_exit(pid_t pid, int seconds) {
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

// Reads a child's standard output and error as they come, so a chatty child never blocks
// on a full pipe; the last `kKeep` bytes of each are kept for the test.
class OutputDrain {
 public:
  static constexpr std::size_t kKeep = 4 << 20;
  OutputDrain() = default;
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;
  ~OutputDrain() { stop(); }

  // Takes over both pipes (and closes them at stop()).
  void start(int out, int err) {
    stop();
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this, out, err] { loop(out, err); });
  }
  // Takes what is left to read without waiting for it (a grandchild may still hold a pipe),
  // then closes the pipes.
  void stop() {
    if (!thread_.joinable()) return;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  std::string out() const {
    std::lock_guard l(m_);
    return out_;
  }
  std::string err() const {
    std::lock_guard l(m_);
    return err_;
  }
  // Every byte the process wrote to its standard output and error, also those no longer kept.
  std::uint64_t bytes() const {
    std::lock_guard l(m_);
    return bytes_;
  }
  // Waits (bounded) until what the process wrote to its error satisfies `done`: a line
  // written just before an answer may still be in the pipe when the answer is read.
  template <class P>
  bool wait_err(P done, std::chrono::milliseconds limit) const {
    std::unique_lock l(m_);
    return grown_.wait_for(l, limit, [&] { return done(std::as_const(err_)); });
  }

 private:
  void append(std::string& to, const char* b, std::size_t n) {
    {
      std::lock_guard l(m_);
      bytes_ += n;
      to.append(b, n);
      if (to.size() > kKeep) to.erase(0, to.size() - kKeep);
    }
    grown_.notify_all();
  }
  // False at the end of the pipe.
  bool read_some(int fd, std::string& to) {
    char b[65536];
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n > 0) append(to, b, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
  }
  void loop(int out, int err) {
    pollfd p[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    std::string* to[2] = {&out_, &err_};
    bool stopping = false;
    while (!stopping && (p[0].fd >= 0 || p[1].fd >= 0)) {
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      stopping = p[2].revents != 0;
      for (int i = 0; i < 2; ++i)
        if (p[i].fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) && !read_some(p[i].fd, *to[i])) {
          ::close(p[i].fd);
          p[i].fd = -1;
        }
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0) continue;
      fcntl(p[i].fd, F_SETFL, fcntl(p[i].fd, F_GETFL) | O_NONBLOCK);
      char b[65536];
      ssize_t n;
      while ((n = ::read(p[i].fd, b, sizeof b)) > 0) append(*to[i], b, static_cast<std::size_t>(n));
      ::close(p[i].fd);
    }
  }

  mutable std::mutex m_;
  mutable std::condition_variable grown_;
  std::string out_, err_;
  std::uint64_t bytes_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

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
  // False when the process is gone (never a SIGPIPE).
  bool send(const json& j) {
    const std::string s = j.dump() + "\n";
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // One line as it is written (a line feed is added).
  bool send_raw(const std::string& line) {
    const std::string s = line + "\n";
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  int fd() const { return fd_; }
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
      // Only the bytes not searched yet: a long line arrives in many reads.
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return l;
      }
      scanned_ = buf_.size();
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
  std::size_t scanned_ = 0;
};


// A running `wux --headless --page-socket` connected as the page, with its own home folder,
// XDG folders (the standard places under that home) and runtime folder, so that neither
// the user's data nor another instance's single-instance guard is reached. Its standard
// output and error are read all along (output(), errors()).
class HeadlessWux {
 public:
  explicit HeadlessWux(std::map<std::string, std::string> extra_env = {}, std::vector<std::string> extra_args = {})
      : runtime_(home_ / "run"), sock_(home_ / "page.sock") {
    mkdir(runtime_.c_str(), 0700);
    env_ = {{"HOME", home_.path()},
            {"XDG_RUNTIME_DIR", runtime_},
            {"XDG_DATA_HOME", home_ / ".local/share"},
            {"XDG_CONFIG_HOME", home_ / ".config"},
            {"XDG_CACHE_HOME", home_ / ".cache"},
            {"XDG_STATE_HOME", home_ / ".local/state"}};
    for (auto& [k, v] : extra_env) env_[k] = v;
    extra_args_ = std::move(extra_args);
  }
  ~HeadlessWux() { stop(); }
  // Starts the process and connects; false when the socket did not come up.
  bool start() {
    std::vector<std::string> args = launcher_;
    for (const std::string& a : {program_, std::string("--headless"), std::string("--page-socket"), sock_})
      args.push_back(a);
    for (auto& a : extra_args_) args.push_back(a);
    proc_ = spawn(args, env_);
    drain_.start(proc_.out, proc_.err);
    page_ = std::make_unique<Page>();
    return page_->connect_to(sock_, 30);
  }
  // Sends one command and waits for its answer line.
  json call(const std::string& cmd, const json& args = json::object(), const std::string& window = "main",
            int seconds = 60) {
    const int id = next_id_++;
    page_->send({{"id", id}, {"window", window}, {"cmd", cmd}, {"args", args}});
    for (;;) {
      json r = page_->reply(seconds);
      if (r.is_null() || r["id"] == id) return r;
    }
  }
  // Stops with SIGTERM and gives the exit status.
  int stop() {
    if (proc_.pid < 0) return -1;
    page_.reset();
    kill(proc_.pid, SIGTERM);
    const int rc = wait_exit(proc_.pid, 30);
    drain_.stop();
    proc_ = Proc{};
    return rc;
  }
  // Waits for the process to end by itself; its exit status, or -1 when it still runs
  // after `seconds` (it is then stopped).
  int wait(int seconds) {
    if (proc_.pid < 0) return -1;
    page_.reset();
    const int rc = wait_exit(proc_.pid, seconds);
    drain_.stop();
    proc_ = Proc{};
    return rc;
  }
  // Connects the page again to the same process (after it restarted itself in place).
  bool reconnect() {
    page_ = std::make_unique<Page>();
    return page_->connect_to(sock_, 30);
  }
  // Stops and starts again with the same home folder.
  bool restart() {
    stop();
    return start();
  }
  Page& page() { return *page_; }
  pid_t pid() const { return proc_.pid; }
  const std::string& socket_path() const { return sock_; }
  const std::string& home() const { return home_.path(); }
  std::string log_file() const { return home_ / ".local/state/com.davrel.wuxagent/logs/wux-agent.log"; }
  std::map<std::string, std::string>& env() { return env_; }
  // The arguments after `--page-socket PATH`, for the next start().
  std::vector<std::string>& args() { return extra_args_; }
  // The executable the next start() runs: the test build unless a test put a copy elsewhere.
  std::string& program() { return program_; }
  // A program (its path) and arguments the next start() runs the executable through, one
  // that execs it in its own place, e.g. {"/usr/bin/prlimit", "--nofile=1024:1024"}.
  std::vector<std::string>& launcher() { return launcher_; }
  // What the process wrote to its standard output and error (the last start's and before).
  std::string output() const { return drain_.out(); }
  std::string errors() const { return drain_.err(); }
  std::uint64_t output_bytes() const { return drain_.bytes(); }
  template <class P>
  bool wait_errors(P done, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return drain_.wait_err(done, limit);
  }

 private:
  TempDir home_;
  std::string runtime_, sock_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> extra_args_;
  std::string program_ = WUX_BIN;
  std::vector<std::string> launcher_;
  Proc proc_;
  OutputDrain drain_;
  std::unique_ptr<Page> page_;
  int next_id_ = 1;
};

// The extraction helpers the process `parent` runs, read from /proc.
inline std::vector<pid_t> extraction_helpers_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) != "wux-extract-hel") continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// What a shell command prints; empty when it could not run.
inline std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The control socket of a headless Wux started with `--sim-control PATH`: one request,
// one answer, in order.
class SimControl {
 public:
  bool connect_to(const std::string& path, int seconds = 30) { return line_.connect_to(path, seconds); }
  // The whole answer line ({"id", "ok"} or {"id", "err"}); null when none came.
  json call(const std::string& op, json args = json::object()) {
    const int id = next_++;
    args["id"] = id;
    args["op"] = op;
    if (!line_.send(args)) return nullptr;
    for (;;) {
      json r = line_.reply(30);
      if (r.is_null() || r["id"] == id) return r;
    }
  }
  // The answer's value; a test failure when the verb failed.
  json ok(const std::string& op, json args = json::object()) {
    json r = call(op, std::move(args));
    EXPECT_TRUE(r.contains("ok")) << op << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : json();
  }
  std::string err(const std::string& op, json args = json::object()) {
    json r = call(op, std::move(args));
    EXPECT_TRUE(r.contains("err")) << op << ": " << r.dump();
    return r.value("err", "");
  }
  // A request is served after the set-up, but one sent before it ran may go ahead of what the
  // set-up handed on to the main thread (the kit's start, the push registration); a request sent
  // after this answer goes behind them.
  bool wait_for_setup() {
    for (int i = 0; i < 500; ++i) {
      if (!ok("tray.list").empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  Page line_;
  int next_ = 1;
};

}  // namespace wux::test
