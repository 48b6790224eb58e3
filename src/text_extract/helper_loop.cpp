// The helper's loop: requests in, answers out, beats and log records while a job runs
// (helper_loop.h).
#include "src/text_extract/helper_loop.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "src/text_extract/helper_wire.h"

namespace wux::text_extract::pool {
namespace {
// A document read whole up to this size is copied into the helper's memory; a larger one,
// and a PDF (whose pages may be dealt out to several helpers), is read where it lies. The
// allocator gives blocks of this size from the memory it keeps.
constexpr std::size_t kCopiedDocumentMax = std::size_t{32} << 20;
// What the allocator keeps free between jobs, and how long a helper waits for work before it
// gives it back.
constexpr std::size_t kKeepAtMost = std::size_t{256} << 20;
constexpr int kKeepMemoryMs = 10'000;
// How often a working helper says it is alive.
constexpr auto kBeatEvery = std::chrono::milliseconds(1000);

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
