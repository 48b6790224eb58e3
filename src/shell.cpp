#include "src/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/app.h"
#include "platform/runtime.h"
#include "platform/spawn.h"

namespace wux::shell {
namespace {

constexpr std::uint64_t kDefaultTimeoutMs = 120000;
constexpr const char* kTaskFailed = "background task failed";
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

std::uint64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// now + ms, saturating: a huge time-out means "never", not an early wrap-around.
std::uint64_t deadline_after(std::uint64_t now_ns, std::uint64_t ms) {
  if (ms > (kNever - now_ns) / 1000000ull) return kNever;
  return now_ns + ms * 1000000ull;
}

// Captured bytes live in pieces mapped from the system, not in one growing string: a
// string's spare capacity is memory the budget would not see, and freed heap blocks of
// this size stay with the process. A piece's untouched pages cost nothing, and an
// unmapped piece is given back at once.
constexpr std::size_t kPiece = 1u << 20;

class Piece {
 public:
  Piece() {
    void* p = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  Piece(Piece&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;
  Piece& operator=(Piece&&) = delete;
  ~Piece() {
    if (data_) ::munmap(data_, kPiece);
  }
  std::size_t room() const { return kPiece - size_; }
  void append(const char* b, std::size_t n) {
    std::memcpy(data_ + size_, b, n);
    size_ += n;
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

struct Stream {
  std::vector<Piece> pieces;
  std::size_t size = 0;
  bool truncated = false;
  // What is left of the bytes this stream keeps in any case.
  std::size_t floor = Bounds::kFloor;
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  void append(const char* b, std::size_t n) {
    size += n;
    while (n > 0) {
      if (pieces.empty() || pieces.back().room() == 0) pieces.emplace_back();
      const std::size_t k = std::min(n, pieces.back().room());
      pieces.back().append(b, k);
      b += k;
      n -= k;
    }
  }
  // Gives the pieces back as they are copied out.
  void move_to(std::string& out) {
    for (auto& p : pieces) {
      out.append(p.view());
      Piece gone = std::move(p);
    }
    pieces.clear();
  }
};

// The bytes one command keeps: each stream's floor, then what it draws from its page's
// share of the output memory (none drawn: no bound past the floor).
class Keep {
 public:
  Keep() = default;
  Keep(platform::Admission& shared, std::string caller) : shared_(&shared), caller_(std::move(caller)) {}
  // How many of `n` more bytes of `s` may be kept.
  std::size_t take(Stream& s, std::size_t n) {
    std::size_t k = std::min(n, s.floor);
    s.floor -= k;
    std::size_t rest = n - k;
    if (rest == 0) return k;
    if (!shared_) return n;
    if (used_ + rest > drawn_) {
      // Drawn a quarter MiB at a time, so the share's lock is not taken for every read.
      constexpr std::size_t kDraw = 256u << 10;
      const std::size_t more = (used_ + rest - drawn_ + kDraw - 1) / kDraw * kDraw;
      if (!grant_) {
        if (auto g = shared_->try_acquire(platform::Admission::Key{caller_}, more)) {
          grant_ = std::move(*g);
          drawn_ += more;
        }
      } else if (grant_.try_grow(more)) {
        drawn_ += more;
      }
    }
    rest = std::min(rest, drawn_ - used_);
    used_ += rest;
    return k + rest;
  }

 private:
  platform::Admission* shared_ = nullptr;
  std::string caller_;
  platform::Admission::Grant grant_;
  std::size_t drawn_ = 0, used_ = 0;
};

// Reads what the pipe holds now, at most a few MiB a turn so that one flood does not keep
// a worker from the others. Returns false at end of file; an error is a text.
Result<bool> drain(int fd, Stream& s, std::size_t cap, Keep& keep) {
  char buf[65536];
  for (int turn = 0; turn < 64; ++turn) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = cap - std::min(cap, s.size);
      const std::size_t take = keep.take(s, std::min(room, static_cast<std::size_t>(n)));
      s.append(buf, take);
      if (take < static_cast<std::size_t>(n)) s.truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return Err(last_os_error());
  }
  return true;
}

// Appends the stream's text: its bytes as they are when they are valid UTF-8.
void render(Stream& s, std::size_t cap, std::string& to) {
  const std::size_t at = to.size();
  const std::size_t kept = s.size;
  s.move_to(to);
  const std::string_view mine(to.data() + at, to.size() - at);
  if (!utf8::valid(mine)) {
    std::string fixed = utf8::lossy(mine);
    to.resize(at);
    to += fixed;
  }
  if (s.truncated) to += fmt::format("\n[... output truncated after {} bytes ...]\n", std::min(cap, kept));
}

}  // namespace

ordered_json to_json(const CommandOutput& o) {
  ordered_json j = ordered_json::object();
  j["output"] = o.output;
  j["exit_code"] = o.exit_code;
  return j;
}

std::string decode_output(std::string_view bytes) {
  if (utf8::valid(bytes)) return std::string(bytes);
  return utf8::lossy(bytes);
}

namespace {

// One command's child and what it gathered: the steps both ways of waiting share.
struct Run {
  platform::Child child;
  std::uint64_t timeout_ms = 0;
  std::size_t cap = kStreamCap;
  Keep keep;
  Stream out, err;
  // The shell's end is seen without reaping it: the unreaped leader keeps its group's id
  // from going to another process until the group is ended.
  std::optional<int> ended;

  // Reads what a pipe holds now; at its end the pipe is closed.
  Status read_out() {
    auto more = drain(child.stdout_fd(), out, cap, keep);
    WUX_TRY(more);
    if (!*more) child.close_stdout();
    return Ok();
  }
  Status read_err() {
    auto more = drain(child.stderr_fd(), err, cap, keep);
    WUX_TRY(more);
    if (!*more) child.close_stderr();
    return Ok();
  }
  void look_at_exit() {
    if (!ended) ended = child.peek_exit();
  }
  bool complete() const { return ended && child.stdout_fd() < 0 && child.stderr_fd() < 0; }

  // Both pipes are closed and the shell has ended; what it left running in the background
  // with other output is the command's own business and keeps running.
  Result<CommandOutput> finish() {
    WUX_TRY(child.try_wait());
    const int st = *ended;
    CommandOutput o;
    o.output.reserve(out.size + err.size);
    render(out, cap, o.output);
    render(err, cap, o.output);
    o.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
  }
  CommandOutput timed_out() const { return CommandOutput{fmt::format("Command timed out after {}ms", timeout_ms), -1}; }
  // What is left of the child after its answer: killed if it still runs (what it started
  // with it), reaped now or by the reaper; nothing waits here.
  void let_go() {
    child.kill_group();
    child.detach();
  }
};

// How long a timed-out command's answer waits for its killed shell to be gone.
constexpr auto kKillWait = std::chrono::milliseconds(100);

Result<std::unique_ptr<Run>> start(std::string_view command, const std::optional<std::string>& cwd,
                                   std::optional<std::uint64_t> timeout_ms, std::size_t stream_cap) {
  platform::SpawnSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::string(command)};
  spec.cwd = cwd;
  spec.in = platform::Stdio::Inherit;
  spec.out = spec.err = platform::Stdio::Pipe;
  // What the command starts shares its group, so a time-out ends all of it.
  spec.own_group = true;
  auto spawned = platform::spawn(spec);
  WUX_TRY(spawned);
  auto run = std::make_unique<Run>();
  // Destroyed on every way out (a failure, a fault), it ends the whole group.
  run->child = std::move(*spawned);
  run->timeout_ms = timeout_ms.value_or(kDefaultTimeoutMs);
  run->cap = stream_cap;
  for (int fd : {run->child.stdout_fd(), run->child.stderr_fd()}) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return Err(last_os_error());
  }
  return run;
}

// A command run from the runtime: each pipe and the child's end are watched by its reactor,
// each readiness handled on a worker, so no thread waits while the command runs.
class Watched : public std::enable_shared_from_this<Watched> {
 public:
  Watched(platform::Runtime& rt, std::unique_ptr<Run> run, platform::Admission::Grant slot,
          std::function<void(Result<CommandOutput>)> done)
      : rt_(rt), run_(std::move(run)), slot_(std::move(slot)), done_(std::move(done)) {}

  void begin() {
    std::unique_lock l(m_);
    // Longer than the clock can count: it never comes.
    constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
    if (run_->timeout_ms < kLongest) {
      auto self = shared_from_this();
      deadline_ = rt_.await_signal(std::chrono::milliseconds(run_->timeout_ms), [self](bool signalled) {
        if (!signalled) self->time_out();
      });
    }
    for (Source s : {Source::Out, Source::Err, Source::Exit})
      if (!arm(s)) return end(l, Err(error_));
  }

 private:
  enum class Source { Out, Err, Exit };

  int fd_of(Source s) const {
    switch (s) {
      case Source::Out: return run_->child.stdout_fd();
      case Source::Err: return run_->child.stderr_fd();
      case Source::Exit: return run_->ended ? -1 : run_->child.pidfd();
    }
    return -1;
  }
  // Watches the source if it is still open (lock held); false with error_ set on failure.
  bool arm(Source s) {
    const int fd = fd_of(s);
    if (fd < 0) return true;
    auto id = rt_.when_readable(fd, [self = shared_from_this(), s] { self->ready(s); });
    if (!id) {
      error_ = id.error();
      return false;
    }
    ids_[static_cast<int>(s)] = *id;
    return true;
  }
  void ready(Source s) {
    std::unique_lock l(m_);
    if (finished_) return;
    ids_[static_cast<int>(s)] = 0;
    try {
      Status st = Ok();
      switch (s) {
        case Source::Out: st = run_->read_out(); break;
        case Source::Err: st = run_->read_err(); break;
        case Source::Exit: run_->look_at_exit(); break;
      }
      if (!st) return end(l, Err(st.error()));
      if (run_->complete()) return end(l, run_->finish());
      if (!arm(s)) return end(l, Err(error_));
    } catch (...) {
      // No room for the output: the task could not run to its end.
      if (l.owns_lock()) end(l, Err(kTaskFailed));
    }
  }
  // The kill goes out at once; the answer follows once the shell and the members of its
  // group are gone, or after short bounds when the system is slow to end them.
  void time_out() {
    std::unique_lock l(m_);
    if (finished_) return;
    finished_ = true;
    unwatch_all();
    run_->child.kill_group();
    if (!run_->ended) {
      auto self = shared_from_this();
      auto gone = rt_.await_signal(kKillWait, [self](bool) { self->await_group(0); });
      if (auto id = rt_.when_readable(run_->child.pidfd(), [gone] { gone->signal(); })) {
        kill_watch_ = *id;
        return;
      }
      gone->signal();
      return;
    }
    // The shell had ended; what it left holding a pipe got the signal too.
    l.unlock();
    await_group(0);
  }
  // Answers once nothing of the group runs, looking every few milliseconds, at most kKillWait.
  void await_group(int looked) {
    constexpr int kLooks = 20;
    bool runs;
    {
      std::lock_guard l(m_);
      runs = run_->child.group_runs();
    }
    if (!runs || looked >= kLooks) return answer_time_out();
    auto self = shared_from_this();
    rt_.await_signal(kKillWait / kLooks, [self, looked](bool) { self->await_group(looked + 1); });
  }
  void answer_time_out() {
    platform::Runtime::WatchId watch;
    CommandOutput o;
    {
      std::lock_guard l(m_);
      watch = std::exchange(kill_watch_, 0);
      o = run_->timed_out();
    }
    if (watch) rt_.unwatch(watch);
    answer(std::move(o));
  }
  // The answer once (lock held on entry, let go before answering).
  void end(std::unique_lock<std::mutex>& l, Result<CommandOutput> r) {
    if (finished_) return;
    finished_ = true;
    unwatch_all();
    auto deadline = std::move(deadline_);
    l.unlock();
    if (deadline) deadline->signal();
    answer(std::move(r));
  }
  void unwatch_all() {
    for (auto& id : ids_)
      if (id) rt_.unwatch(std::exchange(id, 0));
  }
  // What the command gathered and its turn are let go before the page hears back.
  void answer(Result<CommandOutput> r) {
    std::unique_ptr<Run> gone;
    {
      std::lock_guard l(m_);
      gone = std::move(run_);
    }
    gone->let_go();
    gone.reset();
    slot_.release();
    auto done = std::move(done_);
    done(std::move(r));
  }

  platform::Runtime& rt_;
  std::mutex m_;
  std::unique_ptr<Run> run_;
  platform::Admission::Grant slot_;
  std::function<void(Result<CommandOutput>)> done_;
  std::shared_ptr<platform::Runtime::Awaiting> deadline_;
  platform::Runtime::WatchId ids_[3] = {0, 0, 0};
  platform::Runtime::WatchId kill_watch_ = 0;
  std::string error_;
  bool finished_ = false;
};

struct BoundsHolder {
  std::mutex m;
  std::shared_ptr<Bounds> bounds;
};

}  // namespace

Bounds::Bounds(platform::Runtime& rt)
    : slots(rt, {.what = "shell command slots",
                 .capacity = kSlots,
                 .per_caller = kSlotsPerPage,
                 .wait_limit = kTurnWait}),
      output(rt, {.what = "shell command output", .capacity = kOutput, .per_caller = kOutputPerPage}) {}

std::shared_ptr<Bounds> bounds_of(platform::App& app) {
  auto h = app.shared_state<BoundsHolder>();
  std::lock_guard l(h->m);
  if (!h->bounds) h->bounds = std::make_shared<Bounds>(app.runtime());
  return h->bounds;
}

Result<CommandOutput> run_command(std::string_view command, const std::optional<std::string>& cwd,
                                  std::optional<std::uint64_t> timeout_ms, std::size_t stream_cap) {
  auto started = start(command, cwd, timeout_ms, stream_cap);
  WUX_TRY(started);
  Run& run = **started;
  const std::uint64_t deadline = deadline_after(mono_ns(), run.timeout_ms);
  for (;;) {
    if (run.complete()) break;
    const std::uint64_t now = mono_ns();
    if (now >= deadline) {
      run.child.kill_group();
      pollfd gone{run.child.pidfd(), POLLIN, 0};
      if (!run.ended) (void)::poll(&gone, 1, static_cast<int>(kKillWait.count()));
      run.let_go();
      return run.timed_out();
    }
    int wait_ms = -1;
    if (deadline != kNever) {
      const std::uint64_t left_ms = (deadline - now + 999999ull) / 1000000ull;
      wait_ms = static_cast<int>(std::min<std::uint64_t>(left_ms, INT_MAX));
    }
    pollfd fds[3];
    nfds_t n = 0;
    int i_out = -1, i_err = -1, i_pid = -1;
    if (run.child.stdout_fd() >= 0) i_out = static_cast<int>(n), fds[n++] = {run.child.stdout_fd(), POLLIN, 0};
    if (run.child.stderr_fd() >= 0) i_err = static_cast<int>(n), fds[n++] = {run.child.stderr_fd(), POLLIN, 0};
    if (!run.ended) i_pid = static_cast<int>(n), fds[n++] = {run.child.pidfd(), POLLIN, 0};
    const int pr = ::poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    if (pr == 0) continue;
    if (i_out >= 0 && fds[i_out].revents) {
      WUX_TRY(run.read_out());
    }
    if (i_err >= 0 && fds[i_err].revents) {
      WUX_TRY(run.read_err());
    }
    if (i_pid >= 0 && fds[i_pid].revents) run.look_at_exit();
  }
  return run.finish();
}

void run_command(platform::Runtime& rt, std::shared_ptr<Bounds> bounds, const std::string& caller,
                 std::string_view command, const std::optional<std::string>& cwd,
                 std::optional<std::uint64_t> timeout_ms, std::function<void(Result<CommandOutput>)> done,
                 std::size_t stream_cap) {
  // Nothing is spawned before the command's turn: a waiting command holds no descriptor.
  auto turn = [&rt, bounds, caller, command = std::string(command), cwd, timeout_ms, done = std::move(done),
               stream_cap](Result<platform::Admission::Grant> slot) mutable {
    if (!slot) return done(Err(std::move(slot.error())));
    try {
      auto started = start(command, cwd, timeout_ms, stream_cap);
      if (!started) {
        slot->release();
        return done(Err(started.error()));
      }
      (*started)->keep = Keep(bounds->output, caller);
      std::make_shared<Watched>(rt, std::move(*started), std::move(*slot), std::move(done))->begin();
    } catch (...) {
      slot->release();
      done(Err(kTaskFailed));
    }
  };
  bounds->slots.acquire(platform::Admission::Key{caller}, 1, std::move(turn));
}

}  // namespace wux::shell
