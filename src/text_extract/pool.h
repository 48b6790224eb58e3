#pragma once
// Document parsing runs in a small pool of helper processes of our own, so that a parser
// fault on a hostile file ends a helper, never the app. Each helper has a memory limit
// (set by itself at start) and each job a time limit; a helper that dies or overruns is
// killed, reaped and replaced by a fresh one on the next job.
//
// Protocol over a socketpair: frames of a 24-byte header (type, flags, job number, payload
// length) and a payload; file descriptors ride on the header as SCM_RIGHTS. Each request
// has a number of its own, and every frame a helper sends while it works on it carries that
// number: a frame of any other job ends the helper. Document bytes live in a memfd that both
// sides map, so they are never copied between the processes. A helper forwards its log
// records as frames while it works; the parent writes them to its logger, within a budget
// per helper.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/admission.h"

namespace wux::platform {
class App;
}

namespace wux::text_extract::pool {

// What a file command answers when its background job cannot run to its end.
inline constexpr std::string_view kTaskFailed = "background task failed";

class CopyBudget;
struct CopyRead;
struct ReadNow;

// Bytes in a memory file, shareable with a helper without a copy.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(SharedBytes&& o) noexcept;
  SharedBytes& operator=(SharedBytes&& o) noexcept;
  ~SharedBytes();

  // How much of a file a read takes: at most `at_most` bytes, unless the file says it holds
  // more (it grew since its size was checked): then it is read whole, up to `grown_at_most`
  // (0: `at_most` bounds it too). A file of the system's that tells no size is held to
  // `at_most`.
  struct Bound {
    std::size_t at_most = 0;
    std::size_t grown_at_most = 0;
  };
  // Copies `bytes` into a new memory file.
  static Result<SharedBytes> copy_of(std::string_view bytes);
  // Reads the file whole, but at most `max_bytes`; the error is the system error text. For
  // tools that read one file at a time: it takes no copy memory from a budget.
  static Result<SharedBytes> read_file(std::string_view path, std::size_t max_bytes);
  static Result<SharedBytes> read_file(std::string_view path, Bound bound);
  // The same within `budget`, whose copy memory `caller` takes in turn with the other callers.
  // `then` runs once, on a thread of the blocking pool, with the copy or the error: the
  // system error text, or the budget's refusal when the turn did not come. No thread waits
  // for the turn, nor for more memory when the file grew: a read that cannot grow gives
  // back what it holds and reads again in a larger turn. A turn that comes at once is read
  // on the calling thread, before this returns.
  using Then = std::function<void(Result<SharedBytes>)>;
  static void read_file(const std::shared_ptr<CopyBudget>& budget, std::string caller, std::string path, Bound bound,
                        Then then);
  // The same in two steps, so that a read whose turn comes at once makes no continuation: the
  // copy or the error when the read could be made here, else the read that waits (for its
  // turn, or for a larger one when the file outgrew it), to go on with read_later().
  // `size`: what the caller found the file to hold a moment ago, else it is asked here.
  static ReadNow read_file_now(const std::shared_ptr<CopyBudget>& budget, std::string_view caller, std::string_view path,
                               Bound bound, std::optional<std::uint64_t> size = std::nullopt);
  static void read_later(std::shared_ptr<CopyRead> read, Then then);

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  int fd() const { return fd_; }
  // The read stopped at its bound: the file holds more than the copy.
  bool cut() const { return cut_; }

 private:
  friend struct CopyRead;
  int fd_ = -1;
  char* data_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
  bool cut_ = false;
  // The copy memory it holds, given back when it goes.
  platform::Admission::Grant grant_;
};

// What SharedBytes::read_file_now gave: the copy or the error, or the read that waits.
struct ReadNow {
  std::optional<Result<SharedBytes>> done;
  std::shared_ptr<CopyRead> later;
};

enum class JobKind : std::uint32_t {
  ExtractDocument = 1,  // data: the file's bytes; answers text or the message
  PdfText = 2,          // data: the file's bytes; a, b: start, end; answers total and page texts
  PdfPageCount = 3,     // file: the open PDF; answers the count
  PdfPages = 4,         // file: the open PDF; a, b: start, end; answers base64, total, last
};

struct Job {
  JobKind kind;
  std::string_view path;
  std::uint32_t a = 0, b = 0;
  const SharedBytes* data = nullptr;
  int file_fd = -1;  // lent, not taken over
  // One share of a request split across helpers: share `part` of `parts`.
  std::uint32_t part = 0, parts = 1;
  // A large answer's text may stay where the helper wrote it (see Outcome::in_file).
  bool text_in_place = false;
};

enum class Verdict : std::uint32_t { Ok = 0, Refused = 1, Fault = 2 };

// A large text where the helper left it, in its memory file, which is sealed so that it
// stays as it is. It is read out a stretch at a time: a mapping of megabytes read once costs
// more in first touches of its pages than copying them out, where page faults are dear (a
// virtual machine's shadowed page tables).
class TextInFile {
 public:
  // Takes `fd`; the text is the file's bytes [offset, offset + size).
  TextInFile(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), size_(size) {}
  ~TextInFile();
  TextInFile(const TextInFile&) = delete;
  TextInFile& operator=(const TextInFile&) = delete;
  std::uint64_t size() const { return size_; }
  // The text's bytes [at, at + n) into `dst`; false when they cannot all be read.
  bool read(std::uint64_t at, char* dst, std::size_t n) const;
  // The whole text, for a reader that needs it at once; none when it cannot be read.
  std::optional<std::string> whole() const;

 private:
  int fd_;
  std::uint64_t offset_, size_;
};

struct Outcome {
  Verdict status = Verdict::Fault;  // Fault: the helper died, overran or its parser threw
  std::string text;                 // the answer's text, or the refusal
  std::uint32_t a = 0, b = 0;
  std::vector<std::string> items;
  // For a job with `text_in_place`, a large text left where the helper wrote it (`text` is
  // then empty).
  std::shared_ptr<const TextInFile> in_file;
  // A Fault of a job stopped at its time limit, which this holds, rather than one its reader
  // or its helper raised; 0 otherwise.
  std::chrono::milliseconds time_limit{0};
  bool stopped_at_time_limit() const { return time_limit.count() > 0; }
};

// A job's time limit as the answers name it: "480 seconds", "1 second", "0.25 seconds".
std::string time_limit_text(std::chrono::milliseconds limit);

// Runs a job in a helper. When no helper can be started at all, the job runs in this process.
Outcome run(const Job& job);
// Runs the jobs side by side, each in a helper of its own (as many at once as the pool
// allows), and answers their outcomes in the jobs' order. Jobs no helper could be had for
// run in this process, one after another.
std::vector<Outcome> run_all(std::span<const Job> jobs);

// Does one job here: the helper's side, and the fallback. Its switch lives beside the PDF
// commands (pdf_ops_jobs.cpp), which sit above both the document readers and this pool.
Outcome handle(JobKind kind, std::string_view path, std::uint32_t a, std::uint32_t b, std::string_view data,
               int file_fd, std::uint32_t part = 0, std::uint32_t parts = 1);
using JobHandler = Outcome (*)(JobKind kind, std::string_view path, std::uint32_t a, std::uint32_t b,
                               std::string_view data, int file_fd, std::uint32_t part, std::uint32_t parts);

struct Limits {
  // Per job: `time`, and `time_per_mib` more for each MiB of its document, so a large
  // document a healthy reader takes long on still finishes.
  std::chrono::milliseconds time{120'000};
  std::chrono::milliseconds time_per_mib{4'000};
  std::uint64_t memory_bytes = 4ull << 30;  // address space of a helper; 0: none
  // Helpers kept waiting for work; while all are busy the pool grows up to `max_helpers`
  // for each of two kinds of job, long (PDFs and large documents) and short (the rest), so
  // a short job never waits behind long ones. The extra ones end when they are done.
  unsigned idle_helpers = 4;
  unsigned max_helpers = 8;
  // A job at work for longer than `long_running` no longer counts against its kind's
  // helpers, so a quick job of the same kind gets one of its own; at most `max_helpers` jobs
  // in all are let off so.
  std::chrono::milliseconds long_running{2'000};
  // A helper acknowledges a job at once and beats while it works; one silent for longer that
  // also used no processor and waited for none over that time (stopped, wedged: liveness.h)
  // is replaced and the job goes to a new one. One only slow to be scheduled keeps its job.
  std::chrono::milliseconds acknowledge{2'000};
  std::chrono::milliseconds silence{5'000};
  // Bytes the copies of documents may hold at once, across all jobs of all commands:
  // documents up to 8 MiB share `small_copies`, larger ones `large_copies`, so a small one
  // never waits behind large ones. Callers (pages) take turns; one caller holds at most
  // three quarters of a share while others wait, and a copy larger than that is made when
  // its caller holds nothing of the share (larger than the share: when nothing is held).
  // A read that fits is never held behind one that does not.
  std::uint64_t small_copies = 64ull << 20;
  std::uint64_t large_copies = 128ull << 20;
  // A copy held longer (its job is slow or stuck) stops counting, so it no longer holds the
  // others back; at most `small_copies_let_off` and `large_copies_let_off` at once, so a
  // share holds at most its bytes and that many let-off copies.
  std::chrono::milliseconds copy_let_off_after{3'000};
  unsigned small_copies_let_off = 8;
  unsigned large_copies_let_off = 2;
  // How long a copy may wait for its turn; it is refused then.
  std::chrono::milliseconds copy_wait{600'000};
};
void set_limits(const Limits& l);  // applies to helpers started afterwards
Limits limits();

// The copy memory of documents of one application, in its two shares (Limits), on its
// runtime's clock; made on first use with the limits then in force.
class CopyBudget {
 public:
  CopyBudget(platform::Runtime& rt, const Limits& l);
  platform::Runtime& runtime() { return rt_; }
  // The shares (0 small, 1 large), and the one a copy of `bytes` takes its turn in.
  platform::Admission& share(int i) { return i ? large_ : small_; }
  static int share_of(std::uint64_t bytes);

 private:
  platform::Runtime& rt_;
  platform::Admission small_, large_;
};
std::shared_ptr<CopyBudget> copy_budget(platform::App& app);

// The helper executable: wux-extract-helper beside this executable (a test build may name another).
std::string helper_path();

// What a test build of the app changes, each asked at every use (null, or a null or 0
// answer: as released): the helper it starts, how long a helper at work may be silent, and a
// job's time limit before its share for the document's size.
// Only test executables set it (tests/text_extract/helper_hooks.cpp). None of it is in a
// binary's dynamic symbol table, so no preloaded library or other module can set it.
#pragma GCC visibility push(hidden)
struct TestSettings {
  const char* (*helper)() = nullptr;
  long (*silence_ms)() = nullptr;
  long (*time_ms)() = nullptr;
};
void set_test_settings(const TestSettings* s);
#pragma GCC visibility pop

// Ends the idle helpers (tests).
void shutdown_idle();

// The helper process's loop over the socket `fd`, each job done by `handler`; returns the
// exit status.
int helper_main(int fd, JobHandler handler = handle);

}  // namespace wux::text_extract::pool
