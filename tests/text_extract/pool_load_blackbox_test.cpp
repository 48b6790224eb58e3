// The document helpers under load, through the real executable's page socket: many reads of
// large files at once hold copies of them bounded by a few files' worth, whatever their
// number.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/proc_usage.h"
#include "support/process.h"

namespace wux {
namespace {

using test::HeadlessWux;

// The most memory-file bytes the process and its helpers held while it ran.
class MemoryFilePeak {
 public:
  explicit MemoryFilePeak(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            auto pids = test::extraction_helpers_of(pid);
            pids.push_back(pid);
            peak_ = std::max(peak_.load(), test::memory_file_bytes(pids));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~MemoryFilePeak() { stop(); }
  std::uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

TEST(PoolLoad, ParallelReadsOfLargeFilesHoldAFewCopiesWhateverTheirNumber) {
  constexpr std::size_t kSize = 24u << 20;
  struct Case {
    const char* name;
    unsigned files, pages, reads_per_page;
  } cases[] = {
      {"one file read by one page", 1, 1, 40},
      {"a file for each of four pages", 4, 4, 10},
  };
  test::TempDir dir;
  std::vector<std::string> paths;
  // Two lines to tell the files apart, then lines up to the size.
  std::string filler;
  while (filler.size() < kSize) filler += fmt::format("{:07} the quick brown fox jumps over the lazy dog\n", filler.size());
  for (unsigned f = 0; f < 4; ++f) {
    std::string head = fmt::format("file {} first line\nfile {} second line\n", f, f);
    paths.push_back(dir / fmt::format("big{}.txt", f));
    test::write_file(paths.back(), head + filler.substr(0, kSize - head.size()));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessWux w;
    ASSERT_TRUE(w.start());
    std::vector<std::unique_ptr<test::Page>> pages;
    for (unsigned p = 0; p < c.pages; ++p) {
      pages.push_back(std::make_unique<test::Page>());
      ASSERT_TRUE(pages.back()->connect_to(w.socket_path(), 30));
    }
    MemoryFilePeak peak(w.pid());
    for (unsigned i = 0; i < c.reads_per_page; ++i)
      for (unsigned p = 0; p < c.pages; ++p)
        ASSERT_TRUE(pages[p]->send({{"id", i},
                                    {"cmd", "read_file_text"},
                                    {"args", {{"path", paths[p % c.files]}, {"offset", 0}, {"limit", 2}}}}));
    // Every caller gets every answer.
    for (unsigned p = 0; p < c.pages; ++p) {
      const unsigned f = p % c.files;
      std::set<int> ids;
      for (unsigned i = 0; i < c.reads_per_page; ++i) {
        json r = pages[p]->reply(120);
        ASSERT_TRUE(r.is_object()) << "page " << p << " got " << i << " answers";
        EXPECT_EQ(r["ok"], fmt::format("1\tfile {} first line\n2\tfile {} second line", f, f)) << r.dump();
        ids.insert(r["id"].get<int>());
      }
      EXPECT_EQ(ids.size(), c.reads_per_page);
    }
    const std::uint64_t held = peak.stop();
    const unsigned reads = c.pages * c.reads_per_page;
    EXPECT_LE(held, 12 * kSize) << reads << " reads held " << (held >> 20) << " MiB of copies at once";
  }
}

}  // namespace
}  // namespace wux
