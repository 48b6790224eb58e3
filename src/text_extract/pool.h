#pragma once
// Document parsing runs in a small pool of helper processes of our own, so that a parser
// fault on a hostile file ends a helper, never the app. Each helper has a memory limit
// (set by itself at start) and each job a time limit; a helper that dies or overruns is
// killed, reaped and replaced by a fresh one on the next job.
//
// This is the app's side of the pool and what its callers see. It speaks to its helpers over
// the wire of helper_wire.h, whose Outcome is what a job answers, and lends them a document's
// bytes as shared_bytes.h holds them; the helper's own side of a job is helper_loop.h.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/text_extract/helper_wire.h"
#include "src/text_extract/shared_bytes.h"

namespace wux::text_extract::pool {

// What a file command answers when its background job cannot run to its end.
inline constexpr std::string_view kTaskFailed = "background task failed";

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

// Documents above this size are large: they take the long lane and a large copy's share.
inline constexpr std::uint64_t kLargeDocument = 8u << 20;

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

}  // namespace wux::text_extract::pool
