#include "platform/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/os_error.h"
#include "base/thread_name.h"

extern char** environ;

namespace wux::platform {
namespace {

// Collects abandoned and detached children so that none stays a zombie. One thread,
// started on first use, polls their pidfds and reaps each by its own pid.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper* r = new Reaper();  // lives until the process ends
    return *r;
  }
  void add(pid_t pid, int pidfd) {
    {
      std::lock_guard l(m_);
      kids_.push_back({pid, pidfd});
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  std::size_t pending() {
    std::lock_guard l(m_);
    return kids_.size();
  }

 private:
  struct Kid {
    pid_t pid;
    int pidfd;
  };
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void loop() {
    set_thread_name("wux-reaper");
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      {
        std::lock_guard l(m_);
        for (auto& k : kids_) fds.push_back({k.pidfd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) continue;
      if (fds[0].revents) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
      }
      std::lock_guard l(m_);
      for (std::size_t i = 0; i < kids_.size();) {
        int st;
        const pid_t r = ::waitpid(kids_[i].pid, &st, WNOHANG);
        if (r == kids_[i].pid || (r < 0 && errno == ECHILD)) {
          ::close(kids_[i].pidfd);
          kids_[i] = kids_.back();
          kids_.pop_back();
        } else {
          ++i;
        }
      }
    }
  }
  std::mutex m_;
  std::vector<Kid> kids_;
  bool started_ = false;
  int wake_;
};

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The groups of children that lead one and have not been ended yet. A group's id stays
// ours while its leader is unreaped (a zombie leader keeps the id in use), so signalling
// a registered group never reaches another program.
std::mutex g_groups_m;
std::set<pid_t>& groups() {
  static auto* s = new std::set<pid_t>();  // lives until the process ends
  return *s;
}
void register_group(pid_t g) {
  std::lock_guard l(g_groups_m);
  groups().insert(g);
}
void unregister_group(pid_t g) {
  std::lock_guard l(g_groups_m);
  groups().erase(g);
}

// Whether a process of group `pgid` still runs (zombies do not count: a member that has
// ended waits only for its parent).
bool group_runs(pid_t pgid) {
  if (::kill(-pgid, 0) < 0 && errno == ESRCH) return false;
  bool found = false;
  const bool listed = each_process([&](pid_t, const ProcStat& st) {
    found = st.pgrp == pgid && st.state != 'Z' && st.state != 'X';
    return !found;
  });
  return found || !listed;
}

// Waits until no member of the group runs, or `limit` has passed; true when none runs.
bool wait_group_gone(pid_t pgid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!group_runs(pgid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void signal_group(pid_t pgid, int sig) {
  ::kill(-pgid, sig);
  // A stopped member acts on SIGTERM only once it runs again.
  if (sig == SIGTERM) ::kill(-pgid, SIGCONT);
}

// After SIGKILL a member may still be on its way out (a slow exit, an uninterruptible
// wait); this long at most is waited for it.
constexpr std::chrono::milliseconds kKillBound{1000};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      status_(std::exchange(o.status_, std::nullopt)),
      group_(std::exchange(o.group_, false)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
    group_ = std::exchange(o.group_, false);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_fd(out_);
  close_fd(err_);
  if (group_ && pid_ > 0) end_group(kGroupGrace);
  (void)kill();
  // What is left is a detached child on its way out.
  detach();
}

void Child::close_stdout() { close_fd(out_); }
void Child::close_stderr() { close_fd(err_); }

Result<std::optional<int>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return Err(os_error_text(ECHILD));
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return std::optional<int>{};
  if (r < 0) {
    if (errno == EINTR) return std::optional<int>{};
    return Err(last_os_error());
  }
  status_ = st;
  if (group_) {
    // The group's id is free for reuse from now on: it is never signalled again.
    unregister_group(pid_);
    group_ = false;
  }
  return status_;
}

std::optional<int> Child::peek_exit() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  siginfo_t si{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) < 0 || si.si_pid == 0)
    return std::nullopt;
  switch (si.si_code) {
    case CLD_EXITED:
      return (si.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (si.si_status & 0x7f) | 0x80;
    default:
      return si.si_status & 0x7f;
  }
}

void Child::end_group(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (group_) {
    signal_group(pid_, SIGTERM);
    if (!wait_group_gone(pid_, grace)) {
      ::kill(-pid_, SIGKILL);
      (void)wait_group_gone(pid_, kKillBound);
    }
  } else {
    (void)kill();
  }
  (void)try_wait();  // unregisters the group once its leader is reaped
  if (!status_ && group_) {
    unregister_group(pid_);
    group_ = false;
  }
}

void Child::kill_group() {
  if (status_ || pid_ <= 0) return;
  // The unreaped leader keeps the group's id ours, so the signal reaches only its members.
  if (group_)
    ::kill(-pid_, SIGKILL);
  else
    (void)kill();
}

bool Child::group_runs() {
  if (pid_ <= 0 || status_) return false;
  if (group_) return wux::platform::group_runs(pid_);
  return !peek_exit();
}

Status Child::kill() {
  if (status_ || pid_ <= 0) return Ok();
  int r;
  if (pidfd_ >= 0)
    r = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0));
  else
    r = ::kill(pid_, SIGKILL);
  if (r < 0 && errno != ESRCH) return Err(last_os_error());
  return Ok();
}

void Child::detach() {
  close_fd(out_);
  close_fd(err_);
  if (group_) {
    unregister_group(pid_);
    group_ = false;
  }
  if (pid_ > 0 && !status_) {
    // One look right away; a child that still runs (or is on its way out) goes to the reaper.
    (void)try_wait();
    if (!status_) {
      Reaper::get().add(pid_, pidfd_);
      pidfd_ = -1;
    }
  }
  close_fd(pidfd_);
  pid_ = -1;
}

Result<Child> spawn(const SpawnSpec& spec) {
  if (has_nul(spec.program) || (spec.cwd && has_nul(*spec.cwd))) return Err(kNulByteText);
  for (const auto& a : spec.args)
    if (has_nul(a)) return Err(kNulByteText);
  for (const auto& [k, v] : spec.env_set)
    if (has_nul(k) || has_nul(v)) return Err(kNulByteText);

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {out_pipe, err_pipe})
      for (int k = 0; k < 2; ++k) close_fd(p[k]);
  };
  if (spec.out == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) < 0) {
    auto e = last_os_error();
    cleanup();
    return Err(e);
  }
  if (spec.err == Stdio::Pipe && ::pipe2(err_pipe, O_CLOEXEC) < 0) {
    auto e = last_os_error();
    cleanup();
    return Err(e);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());
  auto wire = [&](Stdio how, int target, int pipe_write) {
    switch (how) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe:
        posix_spawn_file_actions_adddup2(&fa, pipe_write, target);
        break;
    }
  };
  wire(spec.in, 0, -1);
  wire(spec.out, 1, out_pipe[1]);
  wire(spec.err, 2, err_pipe[1]);
  // Nothing else of ours reaches the child, whatever other code left open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  short flags = POSIX_SPAWN_SETSIGDEF;
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  if (spec.own_group && !spec.new_session) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Our environment less the names the child is given, then those it is given.
  std::vector<std::string> env_own;
  std::vector<char*> envp;
  if (!spec.env_set.empty()) {
    for (char** e = environ; e && *e; ++e) {
      const std::string_view kv(*e);
      bool replaced = false;
      for (const auto& [k, v] : spec.env_set) replaced |= kv.size() > k.size() && kv.starts_with(k) && kv[k.size()] == '=';
      if (!replaced) envp.push_back(*e);
    }
    for (const auto& [k, v] : spec.env_set) env_own.push_back(k + "=" + v);
    for (auto& kv : env_own) envp.push_back(kv.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, argv.data(),
                                spec.env_set.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    cleanup();
    return Err(os_error_text(rc));
  }

  Child c;
  c.pid_ = pid;
  c.out_ = out_pipe[0];
  c.err_ = err_pipe[0];
  // glibc 2.36 declares pidfd_open without C linkage, so call the system call itself.
  c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (c.pidfd_ < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    c.pid_ = -1;
    return Err(os_error_text(e));
  }
  ::fcntl(c.pidfd_, F_SETFD, FD_CLOEXEC);
  if (spec.own_group && !spec.new_session) {
    c.group_ = true;
    register_group(pid);
  }
  return c;
}

void end_all_groups(std::chrono::milliseconds grace) {
  std::set<pid_t> gs;
  {
    std::lock_guard l(g_groups_m);
    gs = groups();
  }
  for (pid_t g : gs) signal_group(g, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (pid_t g : gs) {
    const auto now = std::chrono::steady_clock::now();
    if (wait_group_gone(g, now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                          : std::chrono::milliseconds(0)))
      continue;
    ::kill(-g, SIGKILL);
  }
  for (pid_t g : gs) (void)wait_group_gone(g, kKillBound);
}

std::size_t reaper_pending() { return Reaper::get().pending(); }

namespace {
bool parse_proc_stat(const char* buf, ProcStat& out) {
  const char* open = std::strchr(buf, '(');
  const char* close = std::strrchr(buf, ')');
  if (!open || !close || close < open || close[1] != ' ' || !close[2] || close[3] != ' ') return false;
  out.comm.assign(open + 1, close);
  out.state = close[2];
  char* end = nullptr;
  out.ppid = static_cast<pid_t>(std::strtol(close + 4, &end, 10));
  out.pgrp = static_cast<pid_t>(std::strtol(end, nullptr, 10));
  return true;
}

bool read_stat_at(const char* path, ProcStat& out) {
  char buf[512];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  return parse_proc_stat(buf, out);
}
}  // namespace

bool read_proc_stat(pid_t pid, ProcStat& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  return read_stat_at(path, out);
}

bool each_process(const std::function<bool(pid_t, const ProcStat&)>& fn) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  char path[288];
  ProcStat st;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    if (read_stat_at(path, st) && !fn(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)), st)) break;
  }
  ::closedir(d);
  return true;
}

}  // namespace wux::platform
