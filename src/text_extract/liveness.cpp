#include "src/text_extract/liveness.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wux::text_extract::liveness {
namespace {

// The start of a small file of /proc, or an empty text.
std::size_t read_small(const char* path, char* buf, std::size_t cap) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t got = 0;
  while (got + 1 < cap) {
    const ssize_t n = ::read(fd, buf + got, cap - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf[got] = '\0';
  return got;
}

struct Task {
  char state = '?';
  std::uint64_t ticks = 0;  // user and system time, in clock ticks
  bool has_sched = false;
  std::uint64_t run_ns = 0, wait_ns = 0;
};

// A task's folder: /proc/<pid>/task/<tid>.
constexpr std::size_t kDirMax = 32 + 256;

bool read_task(const char* dir, Task& t) {
  char path[kDirMax + 16], buf[1024];
  std::snprintf(path, sizeof path, "%s/stat", dir);
  if (read_small(path, buf, sizeof buf) == 0) return false;
  // The name in parentheses may hold anything; the fields follow its last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p || p[1] != ' ' || !p[2]) return false;
  t.state = p[2];
  // After the state: ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt,
  // cmajflt, then utime and stime.
  const char* f = p + 3;
  for (int i = 0; i < 10 && f; ++i) {
    f = std::strchr(f + 1, ' ');
  }
  if (!f) return false;
  char* end = nullptr;
  const unsigned long long utime = std::strtoull(f, &end, 10);
  const unsigned long long stime = std::strtoull(end, nullptr, 10);
  t.ticks = utime + stime;
  std::snprintf(path, sizeof path, "%s/schedstat", dir);
  if (read_small(path, buf, sizeof buf) > 0) {
    unsigned long long run = 0, wait = 0;
    if (std::sscanf(buf, "%llu %llu", &run, &wait) == 2) {
      t.has_sched = true;
      t.run_ns = run;
      t.wait_ns = wait;
    }
  }
  return true;
}

}  // namespace

Reading read_process(pid_t pid) {
  Reading r;
  char tasks[32];
  std::snprintf(tasks, sizeof tasks, "/proc/%d/task", static_cast<int>(pid));
  DIR* d = ::opendir(tasks);
  if (!d) return r;
  static const long tick_ns = [] {
    const long hz = ::sysconf(_SC_CLK_TCK);
    return hz > 0 ? 1'000'000'000L / hz : 10'000'000L;
  }();
  unsigned live = 0, stopped = 0;
  bool all_sched = true;
  std::uint64_t sched_ns = 0, tick_sum = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char dir[kDirMax];
    std::snprintf(dir, sizeof dir, "%s/%s", tasks, e->d_name);
    Task t;
    if (!read_task(dir, t)) continue;  // it ended meanwhile
    tick_sum += t.ticks;
    all_sched = all_sched && t.has_sched;
    sched_ns += t.run_ns;
    r.wait_ns += t.wait_ns;
    switch (t.state) {
      case 'Z':
      case 'X': continue;  // ended, not yet reaped
      case 'R': r.runnable = true; break;
      case 'D': r.in_io = true; break;
      case 'T':
      case 't': ++stopped; break;
      default: break;
    }
    ++live;
  }
  ::closedir(d);
  r.found = live > 0;
  r.stopped = r.found && stopped == live;
  r.cpu_ns = all_sched ? sched_ns : tick_sum * static_cast<std::uint64_t>(tick_ns);
  return r;
}

bool sign_of_life(const Reading& before, const Reading& now) {
  if (!now.found) return false;
  return now.runnable || now.in_io || (before.found && (now.cpu_ns != before.cpu_ns || now.wait_ns != before.wait_ns));
}

Watch::Watch(std::chrono::milliseconds window, Clock::time_point now)
    : window_(window), last_life_(now), last_heard_(now) {}

void Watch::heard(Clock::time_point now) {
  last_heard_ = now;
  last_life_ = std::max(last_life_, now);
}

void Watch::look(const Reading& r, Clock::time_point now) {
  // The first reading has nothing to compare with: the window starts again there, so that a
  // helper is found stuck only over a whole window of readings.
  if (read_ ? sign_of_life(last_, r) : r.found) last_life_ = std::max(last_life_, now);
  last_ = r;
  read_ = true;
}

std::chrono::milliseconds Watch::look_every() const {
  return std::clamp(window_ / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(500));
}

}  // namespace wux::text_extract::liveness
