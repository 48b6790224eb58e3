// edit_file on a 50 MB text file: one replacement, and a replacement of every match;
// write_file of 1 MiB to a regular file and to a FIFO whose reader reads as it comes.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/runtime.h"
#include "src/file_ops.h"

namespace {

// A temporary directory holding one text file, removed again by the destructor. The 73-byte line
// is repeated until a chunk reaches 1 MiB (14,365 lines, 1,048,645 bytes), and chunks are written
// until 50,000,000 bytes are passed: 48 chunks, 50,334,960 bytes. A chunk ends on a line end, so
// each line has one "quick" and one "lazy".
struct BigFile {
  std::string dir, path;
  BigFile() {
    char tmpl[] = "/tmp/wux-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/big.txt";
    std::string line = "the quick brown fox jumps over the lazy dog 0123456789 lorem ipsum dolor\n";
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += line;
    for (std::size_t written = 0; written < 50u * 1000 * 1000; written += chunk.size()) out << chunk;
  }
  ~BigFile() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
};

// Built on the first call and shared by both edit benchmarks, which call it ahead of their loops
// so that writing the file is not timed.
BigFile& big() {
  static BigFile f;
  return f;
}

void BM_EditFirst(benchmark::State& state) {
  const auto& f = big();
  // Even passes turn the first "quick" into "QUICK" and odd ones turn it back, so the match stays
  // in the first line and the file keeps its length.
  static bool flip = false;  // the file keeps its state across runs
  for (auto _ : state) {
    auto r = flip ? wux::file_ops::edit_file(f.path, "QUICK", "quick", false)
                  : wux::file_ops::edit_file(f.path, "quick", "QUICK", false);
    if (!r) state.SkipWithError(r.error().c_str());
    flip = !flip;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 50'000'000);
}
BENCHMARK(BM_EditFirst)->Unit(benchmark::kMillisecond);

void BM_EditAll(benchmark::State& state) {
  const auto& f = big();
  // Static because the library may call this function several times on the same file: starting
  // again from false after an odd number of passes would look for "lazy" when only "LAZY" is left.
  static bool flip = false;  // the file keeps its state across runs
  for (auto _ : state) {
    auto r = flip ? wux::file_ops::edit_file(f.path, "LAZY", "lazy", true)
                  : wux::file_ops::edit_file(f.path, "lazy", "LAZY", true);
    if (!r) state.SkipWithError(r.error().c_str());
    flip = !flip;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 50'000'000);
}
BENCHMARK(BM_EditAll)->Unit(benchmark::kMillisecond);

struct WriteDir {
  std::string dir;
  WriteDir() {
    char tmpl[] = "/tmp/wux-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~WriteDir() {
    // rmdir takes only an empty directory, so both possible names are unlinked first; the one that
    // was not made just fails, unheeded.
    for (const char* n : {"/regular", "/fifo"}) ::unlink((dir + n).c_str());
    ::rmdir(dir.c_str());
  }
};

const std::string& mebibyte() {
  static const std::string s(1 << 20, 'w');
  return s;
}

void BM_WriteRegular(benchmark::State& state) {
  WriteDir d;
  const std::string path = d.dir + "/regular";
  for (auto _ : state) {
    auto r = wux::file_ops::write_file(path, mebibyte());
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_WriteRegular)->Unit(benchmark::kMicrosecond);

// A reader of the FIFO that reads everything as it comes, until the writer closes.
class FifoReader {
 public:
  // Without O_NONBLOCK this open would wait for a writer, which the same thread starts only after
  // the constructor returns.
  explicit FifoReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    thread_ = std::thread([this] {
      std::string buf(65536, '\0');
      for (;;) {
        // The wait comes before the read because a FIFO with no writer yet reads as 0 bytes, which
        // the loop takes for the end.
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, -1);
        const ssize_t r = ::read(fd_, buf.data(), buf.size());
        if (r == 0) return;
        // A negative result, such as EAGAIN, adds nothing and goes round to poll again.
        if (r > 0) got_ += static_cast<std::size_t>(r);
      }
    });
  }
  // Call once, after the write: it returns when the writer has closed, and only then is got_ read,
  // so the count needs no lock.
  std::size_t join() {
    thread_.join();
    ::close(fd_);
    return got_;
  }

 private:
  int fd_;
  std::size_t got_ = 0;
  std::thread thread_;
};

void BM_WriteFifo(benchmark::State& state) {
  WriteDir d;
  const std::string path = d.dir + "/fifo";
  ::mkfifo(path.c_str(), 0600);
  for (auto _ : state) {
    // A new reader each pass, since the last one ended at its writer's close.
    FifoReader reader(path);
    auto r = wux::file_ops::write_file(path, mebibyte());
    if (!r) state.SkipWithError(r.error().c_str());
    if (reader.join() != mebibyte().size()) state.SkipWithError("the reader missed bytes");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_WriteFifo)->Unit(benchmark::kMicrosecond);

// The page's form: the content goes as the reader makes room, no thread waiting meanwhile.
void BM_WriteFifoOnTheRuntime(benchmark::State& state) {
  WriteDir d;
  const std::string path = d.dir + "/fifo";
  ::mkfifo(path.c_str(), 0600);
  wux::platform::Runtime rt(std::make_shared<wux::platform::SystemClock>(), 2);
  for (auto _ : state) {
    FifoReader reader(path);
    std::promise<wux::Status> done;
    wux::file_ops::write_file(rt, path, mebibyte(), [&](wux::Status s) { done.set_value(std::move(s)); });
    // Blocks until the callback has delivered the status, which keeps the promise it captured by
    // reference alive until then.
    auto r = done.get_future().get();
    if (!r) state.SkipWithError(r.error().c_str());
    if (reader.join() != mebibyte().size()) state.SkipWithError("the reader missed bytes");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_WriteFifoOnTheRuntime)->Unit(benchmark::kMicrosecond);

}  // namespace
