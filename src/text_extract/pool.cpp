#include "src/text_extract/pool.h"
#include "src/text_extract/encoding.h"
#include "src/text_extract/liveness.h"

#include <fcntl.h>
#include <malloc.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/file_kind.h"
#include "base/log.h"
#include "base/os_error.h"
#include "platform/app.h"
#include "platform/module.h"
#include "platform/spawn.h"

extern char** environ;

namespace wux::text_extract::pool {
namespace {

constexpr std::string_view kTarget = "wux_agent_desktop_lib::text_extract";
constexpr std::uint32_t kFrameRequest = 1, kFrameLog = 2, kFrameResponse = 3, kFrameBeat = 4;
// How often a working helper says it is alive.
constexpr auto kBeatEvery = std::chrono::milliseconds(1000);
// Payloads above this size travel in a memory file.
constexpr std::size_t kInlineMax = 256 * 1024;
// No frame of a helper is longer than an inline answer: its log records are cut well below.
constexpr std::size_t kHelperFrameMax = kInlineMax;
constexpr std::size_t kLogMessageMax = 64 * 1024;
constexpr std::size_t kLogTargetMax = 256;
constexpr std::uint32_t kViaMemfd = 1;

struct Header {
  std::uint32_t type;
  std::uint32_t flags;
  // The job the frame is of: the app numbers each request, and a helper's beats, log records
  // and answer carry the number of the job it works on.
  std::uint64_t job;
  std::uint64_t len;
};
static_assert(sizeof(Header) == 24);

// At most `max` bytes of `s`, cut before a UTF-8 sequence rather than inside it.
std::string_view cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// ---- byte packing ----
void put32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put64(std::string& s, std::uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }
void put_str(std::string& s, std::string_view v) {
  put64(s, v.size());
  s.append(v);
}
struct Reader {
  std::string_view s;
  bool ok = true;
  std::uint32_t u32() {
    std::uint32_t v = 0;
    if (s.size() < 4) return ok = false, 0;
    std::memcpy(&v, s.data(), 4);
    s.remove_prefix(4);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    if (s.size() < 8) return ok = false, 0;
    std::memcpy(&v, s.data(), 8);
    s.remove_prefix(8);
    return v;
  }
  std::string_view str() {
    std::uint64_t n = u64();
    if (!ok || n > s.size()) return ok = false, std::string_view();
    auto r = s.substr(0, n);
    s.remove_prefix(n);
    return r;
  }
};

// ---- frames ----
bool send_frame(int sock, std::uint32_t type, std::uint32_t flags, std::uint64_t job, std::string_view payload,
                int fd) {
  Header h{type, flags, job, payload.size()};
  iovec iov[2] = {{&h, sizeof h}, {const_cast<char*>(payload.data()), payload.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = payload.empty() ? 1 : 2;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    std::memset(cbuf, 0, sizeof cbuf);
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  std::size_t total = sizeof h + payload.size(), sent = 0;
  while (sent < total) {
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    // Advance the iovecs past what went out.
    std::size_t skip = static_cast<std::size_t>(n);
    while (msg.msg_iovlen > 0 && skip >= msg.msg_iov[0].iov_len) {
      skip -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + skip;
      msg.msg_iov[0].iov_len -= skip;
    }
  }
  return true;
}

// What a read of frames waits on: the socket, until the one waiting gives up (a null one
// waits for ever). It hears of the bytes as they come.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // True once the socket is readable; false when the wait is given up.
  virtual bool wait(int sock) = 0;
  virtual void heard() = 0;
};

// Waits until the socket is readable, or until `w` gives up; false then.
bool wait_readable(int sock, Waiter* w) {
  if (w) return w->wait(sock);
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, -1) >= 0 || errno != EINTR) return true;  // an error: let the read report it
  }
}

enum class Recv { Ok, Closed, TimedOut };

// Reads exactly n bytes; a descriptor that arrives is kept in *fd.
Recv recv_exact(int sock, char* buf, std::size_t n, int* fd, Waiter* w) {
  std::size_t got = 0;
  while (got < n) {
    if (!wait_readable(sock, w)) return Recv::TimedOut;
    iovec iov{buf + got, n - got};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    ssize_t r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Recv::Closed;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int f;
        std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (fd && *fd < 0)
          *fd = f;
        else
          ::close(f);
      }
    }
    if (r == 0) return Recv::Closed;
    got += static_cast<std::size_t>(r);
    if (w) w->heard();
  }
  return Recv::Ok;
}

struct Frame {
  Header h{};
  std::string payload;
  int fd = -1;
};

// A payload longer than `max_len` ends the exchange as a broken one.
Recv recv_frame(int sock, Frame& f, Waiter* w, std::uint64_t max_len = 1ull << 32) {
  f.fd = -1;
  Recv r = recv_exact(sock, reinterpret_cast<char*>(&f.h), sizeof f.h, &f.fd, w);
  if (r != Recv::Ok) return r;
  if (f.h.len > max_len) return Recv::Closed;
  f.payload.resize(f.h.len);
  if (f.h.len) r = recv_exact(sock, f.payload.data(), f.h.len, &f.fd, w);
  return r;
}

// A read-only view of a memory file received from the other side.
struct Mapped {
  const char* p = nullptr;
  std::size_t n = 0;
  Mapped(int fd, std::size_t len) : n(len) {
    if (fd >= 0 && len > 0) {
      void* m = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (m != MAP_FAILED) p = static_cast<const char*>(m);
    }
  }
  ~Mapped() {
    if (p) ::munmap(const_cast<char*>(p), n);
  }
  bool ok() const { return n == 0 || p; }
  std::string_view view() const { return p ? std::string_view(p, n) : std::string_view(); }
};

int new_memfd() { return static_cast<int>(::memfd_create("wux-doc", MFD_CLOEXEC | MFD_ALLOW_SEALING)); }

constexpr int kFixedSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// A helper's answer in a memory file is mapped only once the file can change no more and is
// exactly as long as the helper says: a file cut under the mapping would end the app with
// SIGBUS. The helper seals it; a file it left open to sealing is sealed here, which fails
// while the helper still maps it writable. Any other file is a broken answer.
bool answer_file_fixed(int fd, std::uint64_t len) {
  if (fd < 0 || len == 0) return false;
  int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals >= 0 && (seals & kFixedSeals) != kFixedSeals && ::fcntl(fd, F_ADD_SEALS, kFixedSeals | F_SEAL_SEAL) == 0)
    seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & kFixedSeals) != kFixedSeals) return false;
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == len;
}

// A document's memory file is sealed before a helper gets it: one that cut it would end the
// app at its next read of the bytes (another share, the job run here), one that wrote to it
// would change what the others read. The app's own mapping stays writable.
void seal_lent(int fd) { (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE); }

// An outcome's encoding in three pieces, the text between the fields before it and those
// after it, so a large text goes out from where it is without being copied into a payload.
struct EncodedOutcome {
  std::string head, tail;
  std::string_view text;
  std::size_t size() const { return head.size() + text.size() + tail.size(); }
  std::string joined() const {
    std::string s;
    s.reserve(size());
    s.append(head).append(text).append(tail);
    return s;
  }
};

EncodedOutcome encode_outcome(const Outcome& o) {
  EncodedOutcome e;
  put32(e.head, static_cast<std::uint32_t>(o.status));
  put32(e.head, o.a);
  put32(e.head, o.b);
  put64(e.head, o.text.size());
  e.text = o.text;
  std::size_t total = 8;
  for (auto& i : o.items) total += 8 + i.size();
  encoding::reserve_text(e.tail, total, total);
  put64(e.tail, o.items.size());
  for (auto& i : o.items) put_str(e.tail, i);
  return e;
}

// The fields an outcome's encoding has before its text.
constexpr std::size_t kOutcomeHead = 20;

// The outcome's items, from the encoding's tail.
bool decode_items(Reader& r, Outcome& o) {
  // Each item takes at least its 8-byte length.
  std::uint64_t n = r.u64();
  if (!r.ok || n > r.s.size() / 8) return false;
  o.items.reserve(n);
  for (std::uint64_t i = 0; i < n && r.ok; ++i) o.items.emplace_back(r.str());
  return r.ok;
}

// The outcome's fields before its text.
bool decode_head(Reader& r, Outcome& o) {
  const std::uint32_t st = r.u32();
  if (st > 2) return false;
  o.status = static_cast<Verdict>(st);
  o.a = r.u32();
  o.b = r.u32();
  return r.ok;
}

std::optional<Outcome> decode_outcome(std::string_view payload) {
  Reader r{payload};
  Outcome o;
  if (!decode_head(r, o)) return std::nullopt;
  const auto v = r.str();
  encoding::reserve_text(o.text, v.size(), v.size());
  o.text.assign(v);
  if (!decode_items(r, o)) return std::nullopt;
  return o;
}

// Bytes [at, at + n) of the file `fd` into `dst`; false when they cannot all be read.
bool pread_all(int fd, std::uint64_t at, char* dst, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Bytes [at, at + n) of the file `fd`, read into memory of this process; none when they
// cannot all be read.
std::optional<std::string> pread_string(int fd, std::uint64_t at, std::size_t n) {
  std::string out;
  bool ok = true;
  // The operation is told the room made, which may be more than was asked for.
  out.resize_and_overwrite(n, [&](char* d, std::size_t) {
    ok = pread_all(fd, at, d, n);
    return n;
  });
  if (!ok) return std::nullopt;
  return out;
}

// A descriptor closed with its owner, unless taken from it.
struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// An outcome whose text stays in the answer's memory file `fd` (taken) of `n` bytes: its
// other fields are read out, the text is left where it is.
std::optional<Outcome> decode_outcome_in_file(int fd, std::uint64_t n) {
  OwnedFd owned{fd};
  char head[kOutcomeHead];
  if (n < kOutcomeHead || !pread_all(fd, 0, head, kOutcomeHead)) return std::nullopt;
  Reader r{std::string_view(head, kOutcomeHead)};
  Outcome o;
  if (!decode_head(r, o)) return std::nullopt;
  const std::uint64_t len = r.u64();
  if (len > n - kOutcomeHead) return std::nullopt;
  const auto tail = pread_string(fd, kOutcomeHead + len, static_cast<std::size_t>(n - kOutcomeHead - len));
  if (!tail) return std::nullopt;
  Reader t{*tail};
  if (!decode_items(t, o)) return std::nullopt;
  if (len > 0) o.in_file = std::make_shared<TextInFile>(std::exchange(owned.fd, -1), kOutcomeHead, len);
  return o;
}

// ---- the pool (parent side) ----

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

// Documents above this size are large: they take the long lane and a large copy's share.
constexpr std::uint64_t kLargeDocument = 8u << 20;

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

// ---- TextInFile ----

TextInFile::~TextInFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool TextInFile::read(std::uint64_t at, char* dst, std::size_t n) const {
  return at <= size_ && n <= size_ - at && pread_all(fd_, offset_ + at, dst, n);
}

std::optional<std::string> TextInFile::whole() const {
  return pread_string(fd_, offset_, static_cast<std::size_t>(size_));
}

// ---- SharedBytes ----
namespace {
// The first turn of a copy whose length the file does not tell (a file of the system's, of
// size 0), and the least a copy grows by.
constexpr std::size_t kFirstStep = 256 * 1024;
// What a copy that has all it holds reads to tell whether the file has more.
constexpr std::size_t kProbe = 4096;

// Copies of similar size queue together: within one caller's asks, a copy that fits goes by
// a larger one that does not.
std::string size_class(std::uint64_t bytes) { return std::to_string(std::bit_width(bytes)); }

// Runs `f` on the runtime's blocking pool; here when the runtime is gone.
void on_blocking_pool(const std::weak_ptr<platform::Runtime::Life>& life, std::function<void()> f) {
  if (auto l = life.lock()) {
    std::unique_lock g(l->m);
    if (l->rt) {
      l->rt->spawn_blocking(std::move(f));
      return;
    }
  }
  f();
}

// Moves up to `n` bytes from the file to the end of the memory file: inside the system where
// it can (the helper reads them there, and no page of them is touched here), else through
// `buf`. Answers the bytes moved, 0 at the end of the file, -1 on an error (errno).
ssize_t move_bytes(int to, int from, std::size_t n, bool& in_system, std::unique_ptr<char[]>& buf, bool first) {
  constexpr std::size_t kBuf = 256 * 1024;
  while (in_system) {
    const ssize_t r = ::sendfile(to, from, nullptr, std::min<std::size_t>(n, 1 << 30));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && first && (errno == EINVAL || errno == ENOSYS)) {
      in_system = false;  // a file system without it
      break;
    }
    return r;
  }
  if (!buf) buf.reset(new char[kBuf]);
  for (;;) {
    const ssize_t r = ::read(from, buf.get(), std::min(n, kBuf));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    for (ssize_t done = 0; done < r;) {
      const ssize_t w = ::write(to, buf.get() + done, static_cast<std::size_t>(r - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return -1;
      done += w;
    }
    return r;
  }
}
}  // namespace

int CopyBudget::share_of(std::uint64_t bytes) { return bytes > kLargeDocument ? 1 : 0; }

namespace {
platform::Admission::Options share_options(std::string what, std::uint64_t bytes, unsigned let_off, const Limits& l) {
  platform::Admission::Options o;
  o.what = fmt::format("copy memory of documents {} ({} MiB in all)", what, bytes >> 20);
  o.capacity = bytes;
  // The rest is room for the other callers at once.
  o.per_caller = bytes / 4 * 3;
  o.wait_limit = l.copy_wait;
  o.let_off_after = l.copy_let_off_after;
  o.max_let_off = let_off;
  o.patience = 0;
  return o;
}
}  // namespace

CopyBudget::CopyBudget(platform::Runtime& rt, const Limits& l)
    : rt_(rt),
      small_(rt, share_options("up to 8 MiB", l.small_copies, l.small_copies_let_off, l)),
      large_(rt, share_options("over 8 MiB", l.large_copies, l.large_copies_let_off, l)) {}

namespace {
struct BudgetOf {
  std::once_flag once;
  std::shared_ptr<CopyBudget> budget;
};
}  // namespace

std::shared_ptr<CopyBudget> copy_budget(platform::App& app) {
  auto of = app.shared_state<BudgetOf>();
  std::call_once(of->once, [&] { of->budget = std::make_shared<CopyBudget>(app.runtime(), limits()); });
  return of->budget;
}

// One read of a file into a memory file, taking its copy memory from a budget (or none).
struct CopyRead : std::enable_shared_from_this<CopyRead> {
  std::weak_ptr<CopyBudget> budget;
  std::weak_ptr<platform::Runtime::Life> life;
  std::string caller, path;
  SharedBytes::Bound bound;
  std::uint64_t units = 0;  // the turn it asks for next
  SharedBytes::Then then;

  // What a pass over the file gave: the copy or an error, or else the turn to ask for
  // because the file holds more than the copy may.
  struct Pass {
    std::optional<Result<SharedBytes>> done;
    std::uint64_t want = 0;
  };

  // Copies the file as the grant allows, growing it within its share where it can: a copy in
  // the small share stays one of a small document. Without a budget, the copy is unbounded.
  static Pass pass(const std::string& p, SharedBytes::Bound bound, SharedBytes s, int share, bool bounded) {
    auto opened = open_regular_for_reading(p);
    if (!opened) return {Err(std::move(opened.error())), 0};
    const int fd = *opened;
    const OwnedFd closer{fd};
    s.fd_ = new_memfd();
    if (s.fd_ < 0) return {Err(last_os_error()), 0};
    bool in_system = true;
    std::unique_ptr<char[]> buf;
    // What the file says it holds now, for a file the system gives the size of.
    const auto reported = [&]() -> std::uint64_t {
      struct stat st{};
      return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    };
    // The most this copy reads: the bound, or, for a file that grew past it and is read whole,
    // a byte past what it holds now (a byte more tells it grew on).
    std::size_t max_bytes = bound.at_most;
    const auto follow = [&] {
      if (bound.grown_at_most <= max_bytes) return false;
      const std::uint64_t now = std::min<std::uint64_t>(reported(), bound.grown_at_most - 1) + 1;
      if (now <= max_bytes) return false;
      max_bytes = static_cast<std::size_t>(now);
      return true;
    };
    // The size to ask for when the file has more than this copy may hold.
    const auto larger = [&] {
      std::uint64_t want = std::max<std::uint64_t>(2 * std::uint64_t{s.size_}, kFirstStep);
      follow();
      want = std::max(want, reported());
      return std::min<std::uint64_t>(want, max_bytes);
    };
    bool ended = false;
    while (s.size_ < max_bytes || follow()) {
      const std::uint64_t held = bounded ? s.grant_.units() : max_bytes;
      // Within what is held; past it, a few bytes tell whether the file has more (a page's
      // worth: some files of the system read only in whole entries).
      const std::size_t room = held > s.size_ ? static_cast<std::size_t>(held - s.size_) : kProbe;
      const ssize_t n = move_bytes(s.fd_, fd, std::min(room, max_bytes - s.size_), in_system, buf, s.size_ == 0);
      if (n < 0) return {Err(last_os_error()), 0};
      if (n == 0) {
        ended = true;
        break;
      }
      s.size_ += static_cast<std::size_t>(n);
      if (!bounded || s.size_ <= held) continue;
      // The file is longer than the turn it had: it grew, or its size was not known.
      // It doubles, within the turn's share: one of small documents stays one. A copy let off
      // counts no more, so it may not grow either.
      std::uint64_t more = std::min<std::uint64_t>(std::max<std::uint64_t>(s.size_, kFirstStep), max_bytes - held);
      if (share == 0) more = std::min(more, kLargeDocument - std::min(held, kLargeDocument));
      if (held + more < s.size_ || s.grant_.is_let_off() || !s.grant_.try_grow(more)) return {std::nullopt, larger()};
    }
    if (bounded && s.grant_.units() > s.size_) s.grant_.shrink(s.grant_.units() - s.size_);
    s.cut_ = !ended;
    if (s.size_ > 0) {
      void* m = ::mmap(nullptr, s.size_, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd_, 0);
      if (m == MAP_FAILED) return {Err(last_os_error()), 0};
      s.data_ = static_cast<char*>(m);
      s.cap_ = s.size_;
    }
    return {std::move(s), 0};
  }

  // Asks for a turn of `units`. One that comes at once is taken here, on the thread that
  // asks (one of the blocking pool); a turn that waits runs the pass on the blocking pool
  // once it comes.
  void ask(std::uint64_t units) {
    const int share = CopyBudget::share_of(units);
    auto b = budget.lock();
    if (!b) return then(Err(std::string("copy memory of documents: the application is ending")));
    const platform::Admission::Key key{caller, size_class(units)};
    if (auto g = b->share(share).acquire_now(key, units)) return granted(share, std::move(*g));
    auto self = shared_from_this();
    b->share(share).acquire(key, units, [self, share](Result<platform::Admission::Grant> g) {
      auto box = std::make_shared<Result<platform::Admission::Grant>>(std::move(g));
      on_blocking_pool(self->life, [self, share, box] { self->granted(share, std::move(*box)); });
    });
  }

  void granted(int share, Result<platform::Admission::Grant> g) {
    if (!g) return then(Err(std::move(g.error())));
    SharedBytes s;
    s.grant_ = std::move(*g);
    Pass r = pass(path, bound, std::move(s), share, true);
    // What it held went with the pass: the next turn waits holding nothing.
    if (!r.done) return ask(r.want);
    then(std::move(*r.done));
  }
};

SharedBytes::SharedBytes(SharedBytes&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      cut_(std::exchange(o.cut_, false)),
      grant_(std::move(o.grant_)) {}
SharedBytes& SharedBytes::operator=(SharedBytes&& o) noexcept {
  if (this != &o) {
    this->~SharedBytes();
    new (this) SharedBytes(std::move(o));
  }
  return *this;
}
SharedBytes::~SharedBytes() {
  if (data_) ::munmap(data_, cap_);
  if (fd_ >= 0) ::close(fd_);
}

Result<SharedBytes> SharedBytes::copy_of(std::string_view bytes) {
  SharedBytes s;
  s.fd_ = new_memfd();
  if (s.fd_ < 0) return Err(last_os_error());
  if (!bytes.empty()) {
    if (::ftruncate(s.fd_, static_cast<off_t>(bytes.size())) != 0) return Err(last_os_error());
    void* m = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, s.fd_, 0);
    if (m == MAP_FAILED) return Err(last_os_error());
    s.data_ = static_cast<char*>(m);
    s.cap_ = s.size_ = bytes.size();
    std::memcpy(s.data_, bytes.data(), bytes.size());
  }
  return s;
}

Result<SharedBytes> SharedBytes::read_file(std::string_view path, std::size_t max_bytes) {
  return read_file(path, Bound{max_bytes});
}

Result<SharedBytes> SharedBytes::read_file(std::string_view path, Bound bound) {
  // The system would stop at a NUL and read another file.
  if (path.find('\0') != std::string_view::npos) return Err(std::string(platform::kNulByteText));
  return std::move(*CopyRead::pass(std::string(path), bound, SharedBytes(), 0, false).done);
}

ReadNow SharedBytes::read_file_now(const std::shared_ptr<CopyBudget>& budget, std::string_view caller,
                                   std::string_view path, Bound bound, std::optional<std::uint64_t> size) {
  if (path.find('\0') != std::string_view::npos) return {Err(std::string(platform::kNulByteText)), nullptr};
  const std::string p(path);
  // The turn comes before the file is opened, at the size it has now; one whose size is
  // not known takes a first step and grows.
  if (!size) {
    struct stat pre{};
    size = ::stat(p.c_str(), &pre) == 0 && S_ISREG(pre.st_mode) ? static_cast<std::uint64_t>(pre.st_size) : 0;
  }
  std::uint64_t units = std::min<std::uint64_t>(kFirstStep, bound.at_most);
  if (*size > 0) units = std::min<std::uint64_t>(*size, std::max(bound.at_most, bound.grown_at_most));
  // A turn that comes at once is read here: only a wait, or a file that outgrew its turn,
  // needs the read kept for later.
  const int share = CopyBudget::share_of(units);
  if (auto g = budget->share(share).acquire_now({std::string(caller), size_class(units)}, units)) {
    SharedBytes s;
    s.grant_ = std::move(*g);
    CopyRead::Pass r = CopyRead::pass(p, bound, std::move(s), share, true);
    if (r.done) return {std::move(*r.done), nullptr};
    units = r.want;
  }
  auto r = std::make_shared<CopyRead>();
  r->budget = budget;
  r->life = budget->runtime().life();
  r->caller = caller;
  r->path = std::move(p);
  r->bound = bound;
  r->units = units;
  return {std::nullopt, std::move(r)};
}

void SharedBytes::read_later(std::shared_ptr<CopyRead> read, Then then) {
  read->then = std::move(then);
  read->ask(read->units);
}

void SharedBytes::read_file(const std::shared_ptr<CopyBudget>& budget, std::string caller, std::string path, Bound bound,
                            Then then) {
  ReadNow now = read_file_now(budget, caller, path, bound);
  if (now.done) return then(std::move(*now.done));
  read_later(std::move(now.later), std::move(then));
}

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

// ---- the helper's side ----
namespace {
// A document read whole up to this size is copied into the helper's memory; a larger one,
// and a PDF (whose pages may be dealt out to several helpers), is read where it lies. The
// allocator gives blocks of this size from the memory it keeps.
constexpr std::size_t kCopiedDocumentMax = std::size_t{32} << 20;
// What the allocator keeps free between jobs, and how long a helper waits for work before it
// gives it back.
constexpr std::size_t kKeepAtMost = std::size_t{256} << 20;
constexpr int kKeepMemoryMs = 10'000;

int g_helper_sock = -1;
// Frames go out whole, one at a time: the job's thread and the beat share the socket.
std::mutex g_send_m;
bool g_working = false, g_stopping = false;
std::uint64_t g_job = 0;  // the job at work; 0 between jobs

bool helper_send(std::uint32_t type, std::uint32_t flags, std::string_view payload, int fd) {
  std::lock_guard l(g_send_m);
  return send_frame(g_helper_sock, type, flags, g_job, payload, fd);
}

void helper_log_sink(log::Level level, std::string_view target, std::string_view message) {
  std::string s;
  put32(s, static_cast<std::uint32_t>(level));
  put_str(s, cut_utf8(target, kLogTargetMax));
  put_str(s, cut_utf8(message, kLogMessageMax));
  std::lock_guard l(g_send_m);
  // Between jobs nobody reads it, and the next job would take it for another job's frame.
  if (g_job != 0) send_frame(g_helper_sock, kFrameLog, 0, g_job, s, -1);
}

// While a job runs, a beat every second tells the app this helper still runs; a stopped
// or wedged helper goes silent and is replaced. The app's end is seen at once, as its end
// of the socket hanging up (only the app holds it): a job that never ends must not keep the
// helper alive after it. (A parent-death signal would come with the end of the pool thread
// that started the helper, not with the app's.)
void beat_loop(int sock) {
  for (;;) {
    pollfd p{sock, POLLRDHUP, 0};
    const int r = ::poll(&p, 1, static_cast<int>(kBeatEvery.count()));
    std::lock_guard l(g_send_m);
    if (g_stopping) return;
    if (r > 0) ::_exit(0);
    if (g_working && !send_frame(sock, kFrameBeat, 0, g_job, {}, -1)) ::_exit(0);
  }
}

// The job `job` has begun: acknowledged with a beat at once.
void begin_job(std::uint64_t job) {
  std::lock_guard l(g_send_m);
  g_job = job;
  g_working = true;
  send_frame(g_helper_sock, kFrameBeat, 0, g_job, {}, -1);
}

// The job's work is done: no beat follows its answer.
void end_work() {
  std::lock_guard l(g_send_m);
  g_working = false;
}

// Its answer is out: what the helper says from now on is of no job.
void end_job() {
  std::lock_guard l(g_send_m);
  g_job = 0;
}

int serve(int sock, JobHandler handler);
}  // namespace

int helper_main(int sock, JobHandler handler) {
  g_helper_sock = sock;
  // The allocator keeps what a job freed, up to a document's size, for the next job of a
  // burst: pages it has are written faster than fresh ones, and far faster where page faults
  // are dear. What it holds goes back once the helper has waited kKeepMemoryMs for work.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kCopiedDocumentMax));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeepAtMost));
  ::signal(SIGPIPE, SIG_IGN);
  log::set_sink(helper_log_sink);
  std::thread beats(beat_loop, sock);
  const int rc = serve(sock, handler);
  // The beat thread is stopped and joined before the process's end tears down what it uses.
  {
    std::lock_guard l(g_send_m);
    g_stopping = true;
  }
  ::shutdown(sock, SHUT_RDWR);  // wakes its wait
  beats.join();
  log::set_sink(nullptr);
  return rc;
}

namespace {
int serve(int sock, JobHandler handler) {
  bool holding = false;  // memory of the last job
  for (;;) {
    if (holding) {
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, kKeepMemoryMs) == 0) {
        ::malloc_trim(0);
        holding = false;
      }
    }
    Frame f;
    Recv r = recv_frame(sock, f, nullptr);
    holding = true;
    if (r != Recv::Ok) return 0;
    if (f.h.type != kFrameRequest || f.h.job == 0) {
      if (f.fd >= 0) ::close(f.fd);
      continue;
    }
    begin_job(f.h.job);
    Reader rd{f.payload};
    const auto kind = static_cast<JobKind>(rd.u32());
    const std::uint32_t a = rd.u32(), b = rd.u32();
    const bool has_data = rd.u32() != 0;
    const std::uint64_t len = rd.u64();
    const std::string path(rd.str());
    const std::uint32_t part = rd.u32(), parts = rd.u32();
    Outcome o;
    if (has_data && kind == JobKind::ExtractDocument && len <= kCopiedDocumentMax) {
      std::optional<std::string> doc;
      if (rd.ok) doc = pread_string(f.fd, 0, static_cast<std::size_t>(len));
      if (!doc)
        o.status = Verdict::Fault;
      else
        o = handler(kind, path, a, b, *doc, -1, part, parts);
    } else {
      Mapped m(has_data ? f.fd : -1, has_data ? len : 0);
      if (!rd.ok || !m.ok())
        o.status = Verdict::Fault;
      else
        o = handler(kind, path, a, b, m.view(), has_data ? -1 : f.fd, part, parts);
    }
    if (f.fd >= 0) ::close(f.fd);
    const EncodedOutcome payload = encode_outcome(o);
    end_work();
    bool ok;
    if (payload.size() > kInlineMax) {
      // The pieces go into the memory file from where they are.
      int mfd = new_memfd();
      ok = mfd >= 0 && ::ftruncate(mfd, static_cast<off_t>(payload.size())) == 0;
      std::size_t off = 0;
      for (std::string_view piece : {std::string_view(payload.head), payload.text, std::string_view(payload.tail)}) {
        for (std::size_t done = 0; ok && done < piece.size();) {
          ssize_t n = ::pwrite(mfd, piece.data() + done, piece.size() - done, static_cast<off_t>(off));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            ok = false;
            break;
          }
          done += static_cast<std::size_t>(n);
          off += static_cast<std::size_t>(n);
        }
      }
      // Sealed, so the app can map it knowing it stays as it is.
      ok = ok && ::fcntl(mfd, F_ADD_SEALS, kFixedSeals | F_SEAL_SEAL) == 0;
      std::string head;
      put64(head, payload.size());
      ok = ok && helper_send(kFrameResponse, kViaMemfd, head, mfd);
      if (mfd >= 0) ::close(mfd);
    } else {
      ok = helper_send(kFrameResponse, 0, payload.joined(), -1);
    }
    end_job();
    if (!ok) return 0;
  }
}
}  // namespace

}  // namespace wux::text_extract::pool
