// edit_file on a 50 MB text file: one replacement, and a replacement of every match.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "src/file_ops.h"

namespace {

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

BigFile& big() {
  static BigFile f;
  return f;
}

void BM_EditFirst(benchmark::State& state) {
  const auto& f = big();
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

}  // namespace
