// The pool of helpers (pool.h): starting them, watching that they live, their lanes, the
// jobs' numbers and time limits, the budget of their log records, and the jobs run in this
// process when no helper can be had. The frames it exchanges are helper_wire.h's.
#include "src/text_extract/pool.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/os_error.h"
#include "platform/module.h"
#include "src/text_extract/helper_wire.h"
#include "src/text_extract/liveness.h"

extern char** environ;

namespace wux::text_extract::pool {
namespace {

constexpr std::string_view kTarget = "wux_agent_desktop_lib::text_extract";

// A helper's log records reach the app's log within a budget, in records and in bytes: a
// burst, then a steady rate. What is over it is dropped and counted, and one line says how
// many, so a helper that floods the log costs a few hundred kilobytes, not the disk.
struct LogBudget {
  static constexpr double kBurstRecords = 100, kBurstBytes = 256 * 1024;
  static constexpr double kRecordsPerSecond = 10, kBytesPerSecond = 32 * 1024;
  double records = kBurstRecords, bytes = kBurstBytes;
  std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
  std::uint64_t dropped = 0;

  bool admit(std::size_t n, std::chrono::steady_clock::time_point now) {
    const double s = std::chrono::duration<double>(now - refilled).count();
    refilled = now;
    records = std::min(kBurstRecords, records + s * kRecordsPerSecond);
    bytes = std::min(kBurstBytes, bytes + s * kBytesPerSecond);
    if (records < 1 || bytes < static_cast<double>(n)) {
      ++dropped;
      return false;
    }
    records -= 1;
    bytes -= static_cast<double>(n);
    return true;
  }
};

struct Helper {
  pid_t pid = -1;
  int sock = -1;
  int lane = -1;  // the kind of job it works on; -1: none
  bool long_running = false;  // its job no longer counts against its lane
  LogBudget log;
};

// The line that tells how many of a helper's records were dropped, once some were.
void report_dropped(Helper& h) {
  if (h.log.dropped == 0) return;
  log::warn(kTarget, "[text-extract] extraction helper {} logged more than its share: {} log records dropped", h.pid,
            h.log.dropped);
  h.log.dropped = 0;
}

// Jobs that may take long: PDFs (their parser is the slow one) and large documents.
int lane_of(const Job& job) {
  if (job.kind != JobKind::ExtractDocument) return 1;
  if (!job.data) return 0;
  const std::string_view v = job.data->view();
  return v.starts_with("%PDF") || v.size() > kLargeDocument ? 1 : 0;
}

std::mutex g_limits_m;
Limits g_limits = [] {
  Limits l;
  unsigned hc = std::thread::hardware_concurrency();
  l.idle_helpers = std::clamp(hc, 2u, 4u);
  l.max_helpers = std::clamp(hc, 4u, 8u);
  return l;
}();

class Pool {
 public:
  // With `fresh`, a new helper: the idle ones are not known to be alive.
  std::optional<Helper> acquire(int lane, bool fresh = false) {
    std::unique_lock lock(m_);
    for (;;) {
      if (busy_[lane] < limits().max_helpers) {
        while (!fresh && !idle_.empty()) {
          Helper h = idle_.back();
          idle_.pop_back();
          int st;
          if (::waitpid(h.pid, &st, WNOHANG) == 0) {
            h.lane = lane;
            ++busy_[lane];
            return h;
          }
          // It ended while idle.
          ::close(h.sock);
          --live_;
        }
        if (unavailable_) return std::nullopt;
        ++live_;
        ++busy_[lane];
        lock.unlock();
        auto h = spawn();
        lock.lock();
        if (!h) {
          --live_;
          --busy_[lane];
          cv_.notify_all();
          // No new one to be had: an idle one rather than none.
          if (fresh && !idle_.empty()) {
            fresh = false;
            continue;
          }
          return std::nullopt;
        }
        h->lane = lane;
        return h;
      }
      if (unavailable_) return std::nullopt;
      cv_.wait(lock);
    }
  }

  void release(Helper h) {
    report_dropped(h);
    {
      std::lock_guard lock(m_);
      leave_lane(h);
      cv_.notify_all();
      if (idle_.size() < limits().idle_helpers) {
        idle_.push_back(h);
        return;
      }
    }
    // One more than the pool keeps: it grew for a busy spell and is done.
    discard(h);
  }

  // Kills and reaps a helper; answers its wait status.
  int discard(Helper h) {
    report_dropped(h);
    int st = 0;
    if (h.pid > 0) {
      ::kill(h.pid, SIGKILL);
      while (::waitpid(h.pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    if (h.sock >= 0) ::close(h.sock);
    std::lock_guard lock(m_);
    --live_;
    leave_lane(h);
    cv_.notify_all();
    return st;
  }

  // The job on `h` has run long: unless too many are let off already, its lane may start
  // another helper in its place, so quick jobs of its kind are not held behind it.
  void let_off(Helper& h) {
    std::lock_guard lock(m_);
    if (h.long_running || h.lane < 0 || long_running_ >= limits().max_helpers) return;
    h.long_running = true;
    --busy_[h.lane];
    ++long_running_;
    cv_.notify_all();
  }

  void shutdown_idle() {
    std::vector<Helper> hs;
    {
      std::lock_guard lock(m_);
      hs.swap(idle_);
    }
    for (auto& h : hs) discard(h);
  }

  bool unavailable() {
    std::lock_guard lock(m_);
    return unavailable_;
  }

 private:
  void leave_lane(Helper& h) {
    if (h.long_running)
      --long_running_;
    else if (h.lane >= 0)
      --busy_[h.lane];
    h.lane = -1;
    h.long_running = false;
  }

  std::optional<Helper> spawn() {
    const std::string path = helper_path();
    if (::access(path.c_str(), X_OK) != 0) {
      std::lock_guard lock(m_);
      if (!unavailable_)
        log::warn(kTarget, "[text-extract] no extraction helper at {} ({}); documents are read in process", path,
                  last_os_error());
      unavailable_ = true;
      return std::nullopt;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::nullopt;
    // fd 3 in the helper; a source of 3 itself would keep its close-on-exec flag through dup2.
    int child = sv[1];
    if (child == 3) {
      child = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
      ::close(sv[1]);
      if (child < 0) {
        ::close(sv[0]);
        return std::nullopt;
      }
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child, 3);
    const Limits l = limits();
    std::string mem = fmt::format("--memory={}", l.memory_bytes);
    std::string lvl = fmt::format("--log-level={}", log::g_max_level.load());
    char* argv[] = {const_cast<char*>(path.c_str()), mem.data(), lvl.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(child);
    if (rc != 0) {
      ::close(sv[0]);
      log::warn(kTarget, "[text-extract] cannot start extraction helper {}: {}", path, os_error_text(rc));
      return std::nullopt;
    }
    Helper h;
    h.pid = pid;
    h.sock = sv[0];
    return h;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Helper> idle_;
  unsigned live_ = 0;
  unsigned busy_[2] = {0, 0};  // helpers at work on short and on long jobs
  unsigned long_running_ = 0;  // helpers at work on jobs let off their lane
  bool unavailable_ = false;
};

Pool& the_pool() {
  // Never destroyed: helpers end on their own when the app's end closes their sockets.
  static Pool* p = new Pool();
  return *p;
}

std::string encode_request(const Job& job, std::uint64_t data_len, bool has_data) {
  std::string s;
  put32(s, static_cast<std::uint32_t>(job.kind));
  put32(s, job.a);
  put32(s, job.b);
  put32(s, has_data ? 1 : 0);
  put64(s, data_len);
  put_str(s, job.path);
  put32(s, job.part);
  put32(s, job.parts);
  return s;
}

// What a test build changes, or null (set_test_settings).
std::atomic<const TestSettings*> g_test_settings{nullptr};

std::chrono::milliseconds silence_limit(const Limits& l) {
  const TestSettings* t = g_test_settings.load();
  const long ms = t && t->silence_ms ? t->silence_ms() : 0;
  return ms > 0 ? std::chrono::milliseconds(ms) : l.silence;
}

// A job's time limit before its share for the document's size.
std::chrono::milliseconds base_time_limit(const Limits& l) {
  const TestSettings* t = g_test_settings.load();
  const long ms = t && t->time_ms ? t->time_ms() : 0;
  return ms > 0 ? std::chrono::milliseconds(ms) : l.time;
}

// Numbers the requests of all helpers, so an answer names the job it is for.
std::atomic<std::uint64_t> g_next_job{1};

// A failed job's outcome, with what happened as its text.
Outcome failed(std::string what) {
  Outcome o;
  o.text = std::move(what);
  return o;
}

// Done: `out` is the job's outcome. Again: the helper could not take the job. Stalled: it
// went silent. Strayed: it spoke of another job. In each but the first it was ended, and the
// job goes to another helper.
enum class Try { Done, Again, Stalled, Strayed };

// The wait for a helper at work: until the job's time limit, and while the helper shows
// signs of life. Quiet past its window (its acknowledgement's, then its beats') it is read
// from the system a few times a window, and given up on only once it is stuck
// (liveness.h): one that is slow because the machine is busy keeps its job.
class HelperWait final : public Waiter {
 public:
  using Clock = liveness::Clock;
  enum class Gave { No, Overran, Stuck };

  HelperWait(pid_t pid, Clock::time_point now, Clock::time_point deadline, std::chrono::milliseconds acknowledge,
             std::chrono::milliseconds silence)
      : pid_(pid),
        deadline_(deadline),
        silence_(silence),
        window_(acknowledge),
        watch_(acknowledge, now),
        // Most jobs end before the first look: a call that takes no time reads nothing of /proc.
        next_look_(now + watch_.look_every()) {}

  bool wait(int sock) override {
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline_) return give_up(Gave::Overran);
      if (now >= next_look_) {
        watch_.look(liveness::read_process(pid_), now);
        next_look_ = now + watch_.look_every();
        // What came meanwhile is heard first.
        if (watch_.stuck(now)) return readable(sock, 0) || give_up(Gave::Stuck);
        if (!late_ && now - watch_.last_heard() >= window_) {
          late_ = true;
          log::info(kTarget, "[text-extract] extraction helper {} has said nothing for {} ms but still runs; its job "
                    "waits for it", pid_, window_.count());
        }
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline_, next_look_) - now).count();
      if (readable(sock, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)))) return true;
    }
  }

  void heard() override {
    watch_.heard(Clock::now());
    // Acknowledged: from now on it beats.
    if (!acknowledged_) {
      acknowledged_ = true;
      window_ = silence_;
      watch_.set_window(silence_);
    }
  }

  Gave gave() const { return gave_; }

 private:
  bool give_up(Gave why) {
    gave_ = why;
    return false;
  }
  // Within `ms`; an error counts as readable, for the read to report it.
  static bool readable(int sock, int ms) {
    pollfd p{sock, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    return r > 0 || (r < 0 && errno != EINTR);
  }

  pid_t pid_;
  Clock::time_point deadline_;
  std::chrono::milliseconds silence_, window_;
  liveness::Watch watch_;
  Clock::time_point next_look_;
  bool acknowledged_ = false, late_ = false;
  Gave gave_ = Gave::No;
};

// One attempt on one helper; the helper is released or discarded here.
Try attempt(Pool& pool, Helper h, const Job& job, Outcome& out) {
  const std::uint64_t id = g_next_job.fetch_add(1);
  const bool has_data = job.data != nullptr;
  const int fd = has_data ? job.data->fd() : job.file_fd;
  const std::uint64_t len = has_data ? job.data->size() : 0;
  if (has_data) seal_lent(fd);
  if (!send_frame(h.sock, kFrameRequest, 0, id, encode_request(job, len, has_data), fd)) {
    pool.discard(h);
    return Try::Again;
  }
  const Limits lim = limits();
  const auto silence = silence_limit(lim);
  std::uint64_t doc_bytes = len;
  if (!has_data && fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) doc_bytes = static_cast<std::uint64_t>(st.st_size);
  }
  const auto started = std::chrono::steady_clock::now();
  const auto time_limit = base_time_limit(lim) + lim.time_per_mib * static_cast<long>(doc_bytes >> 20);
  // The helper acknowledges the job at once and then beats while it works.
  HelperWait wait(h.pid, started, started + time_limit, lim.acknowledge, silence);
  for (;;) {
    Frame f;
    Recv r = recv_frame(h.sock, f, &wait, kHelperFrameMax);
    if (f.fd >= 0 && (r != Recv::Ok || f.h.type != kFrameResponse || f.h.job != id)) {
      ::close(f.fd);
      f.fd = -1;
    }
    if (r == Recv::TimedOut && wait.gave() == HelperWait::Gave::Stuck) {
      const pid_t pid = h.pid;
      pool.discard(h);
      log::warn(kTarget, "[text-extract] extraction helper {} stopped answering and was replaced", pid);
      out = failed("the extraction helper went silent");
      return Try::Stalled;
    }
    if (r != Recv::Ok) {
      const pid_t pid = h.pid;
      const int st = pool.discard(h);
      if (r == Recv::TimedOut) {
        log::warn(kTarget, "[text-extract] extraction helper {} overran its time limit and was stopped", pid);
        out = failed("the extraction helper overran the job's time limit");
        out.time_limit = time_limit;
      } else if (WIFSIGNALED(st)) {
        log::warn(kTarget, "[text-extract] extraction helper {} ended by signal {}", pid, WTERMSIG(st));
        out = failed(fmt::format("the extraction helper ended by signal {}", WTERMSIG(st)));
      } else {
        log::warn(kTarget, "[text-extract] extraction helper {} ended unexpectedly", pid);
        out = failed("the extraction helper ended unexpectedly");
      }
      return Try::Done;
    }
    if (f.h.job != id) {
      // Frames carry no job but the current one: this is an answer nobody is waiting for (a
      // second one, say), and the helper cannot be trusted with the next job either.
      const pid_t pid = h.pid;
      pool.discard(h);
      log::warn(kTarget, "[text-extract] extraction helper {} spoke of another job ({} while at {}) and was stopped",
                pid, f.h.job, id);
      return Try::Strayed;
    }
    const auto now = std::chrono::steady_clock::now();
    // A working helper beats every second, so a long job is seen soon after its time.
    if (now - started >= lim.long_running) pool.let_off(h);
    if (f.h.type == kFrameBeat) continue;
    if (f.h.type == kFrameLog) {
      Reader rd{f.payload};
      const auto level = rd.u32();
      const auto target = cut_utf8(rd.str(), kLogTargetMax);
      const auto message = cut_utf8(rd.str(), kLogMessageMax);
      if (rd.ok && level >= static_cast<std::uint32_t>(log::Level::Error) &&
          level <= static_cast<std::uint32_t>(log::Level::Trace) && h.log.admit(target.size() + message.size(), now)) {
        report_dropped(h);
        log::write(static_cast<log::Level>(level), target, message);
      }
      continue;
    }
    if (f.h.type != kFrameResponse) continue;
    std::optional<Outcome> o;
    if (f.h.flags & kViaMemfd) {
      Reader rd{f.payload};
      const std::uint64_t n = rd.u64();
      if (rd.ok && answer_file_fixed(f.fd, n)) {
        if (job.text_in_place) {
          o = decode_outcome_in_file(std::exchange(f.fd, -1), n);
        } else {
          Mapped m(f.fd, n);
          if (m.ok()) o = decode_outcome(m.view());
        }
      }
    } else {
      o = decode_outcome(f.payload);
    }
    if (f.fd >= 0) ::close(f.fd);
    if (!o) {
      const pid_t pid = h.pid;
      pool.discard(h);
      log::warn(kTarget, "[text-extract] extraction helper {} gave a broken answer and was stopped", pid);
      out = failed("the extraction helper gave a broken answer");
      return Try::Done;
    }
    pool.release(h);
    out = std::move(*o);
    return Try::Done;
  }
}

}  // namespace

// ---- limits and location ----
void set_limits(const Limits& l) {
  std::lock_guard lock(g_limits_m);
  g_limits = l;
}
Limits limits() {
  std::lock_guard lock(g_limits_m);
  return g_limits;
}

void set_test_settings(const TestSettings* s) { g_test_settings.store(s); }

std::string time_limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms == 1000) return "1 second";
  if (ms % 1000 == 0) return fmt::format("{} seconds", ms / 1000);
  return fmt::format("{} seconds", static_cast<double>(ms) / 1000);
}

std::string helper_path() {
  if (const TestSettings* t = g_test_settings.load(); t && t->helper)
    if (const char* p = t->helper()) return p;
  return platform::executable_dir() + "/wux-extract-helper";
}

void shutdown_idle() { the_pool().shutdown_idle(); }

namespace {
// The job in a helper; nothing when no helper can be had at all.
std::optional<Outcome> run_in_helper(const Job& job) {
  Pool& pool = the_pool();
  const int lane = lane_of(job);
  // A helper that went silent or spoke of another job is no fault of the job: it goes to a
  // fresh one. A job that does that to each helper it is given (one that stops half-way
  // through its answer every time, say) fails after a few, and is not read in this process.
  constexpr unsigned kMaxStalls = 3;
  unsigned stalls = 0, strays = 0;
  for (int tries = 0; tries < 3;) {
    // After a failed attempt the idle helpers beside the failed one may be stopped too.
    auto h = pool.acquire(lane, stalls + strays + tries > 0);
    if (!h) break;
    Outcome out;
    const Try t = attempt(pool, *h, job, out);
    if (t == Try::Done) return out;
    if (t == Try::Again) {
      ++tries;
      continue;
    }
    ++(t == Try::Stalled ? stalls : strays);
    if (stalls + strays >= kMaxStalls) {
      const unsigned n = stalls + strays;
      const std::string what =
          strays == 0   ? fmt::format("the {} extraction helpers the job was given went silent", n)
          : stalls == 0 ? fmt::format("the {} extraction helpers the job was given spoke of other jobs", n)
                        : fmt::format("of the {} extraction helpers the job was given, {} went silent and {} spoke of "
                                      "other jobs",
                                      n, stalls, strays);
      log::warn(kTarget, "[text-extract] a job failed: {}", what);
      return failed(what);
    }
  }
  return std::nullopt;
}

Outcome run_here(const Job& job) {
  std::string_view data = job.data ? job.data->view() : std::string_view();
  return handle(job.kind, job.path, job.a, job.b, data, job.file_fd, job.part, job.parts);
}
}  // namespace

Outcome run(const Job& job) {
  if (auto o = run_in_helper(job)) return std::move(*o);
  // No helper could be had: do it here.
  return run_here(job);
}

std::vector<Outcome> run_all(std::span<const Job> jobs) {
  std::vector<Outcome> out(jobs.size());
  // 1: no helper could be had for it; 2: no thread either, so it waits for this one.
  std::vector<char> left(jobs.size(), 0);
  auto one = [&](std::size_t i) {
    if (auto o = run_in_helper(jobs[i]))
      out[i] = std::move(*o);
    else
      left[i] = 1;
  };
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    try {
      threads.emplace_back(one, i);
    } catch (const std::system_error&) {
      left[i] = 2;
    }
  }
  if (!jobs.empty()) one(0);
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (left[i] == 2) one(i);
  // Parsing here is not isolated, so it is done one job at a time.
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (left[i] == 1) out[i] = run_here(jobs[i]);
  return out;
}

}  // namespace wux::text_extract::pool
