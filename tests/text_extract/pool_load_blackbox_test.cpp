// The document helpers under load, through the real executable's page socket: many reads of
// large files at once hold copies of them bounded by a few files' worth, whatever their
// number; quick PDF jobs get helpers while slow ones hold every helper of their kind; and a
// job whose helper stopped goes to a new helper, not to the next stopped one.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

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
#include "support/zip_writer.h"
#include "text_extract/pdf_fixture.h"

namespace wux {
namespace {

using test::HeadlessWux;

// Ends the helpers a test leaves hung or stopped (the test's own process's only), also when
// it fails half-way: a hung helper outlives its parent.
struct EndHelpers {
  pid_t parent;
  ~EndHelpers() {
    for (pid_t p : test::extraction_helpers_of(parent)) {
      ::kill(p, SIGKILL);
      ::kill(p, SIGCONT);
    }
  }
};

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

TEST(PoolLoad, QuickPdfJobsAnswerWhileSlowOnesHoldEveryHelperOfTheirKind) {
  test::TempDir files;
  HeadlessWux w(std::map<std::string, std::string>{{"WUX_EXTRACT_HELPER_TEST_HANG", "%PDF-wux-hang"}});
  w.program() = WUX_TEST_BIN;  // the hang hook is the test build's
  ASSERT_TRUE(w.start());
  const EndHelpers end{w.pid()};
  // As many slow PDFs as the pool runs helpers for PDFs, each hanging until its time limit.
  const unsigned most = std::clamp(std::thread::hardware_concurrency(), 4u, 8u);
  for (unsigned i = 0; i < most; ++i) {
    const std::string path = files / fmt::format("slow{}.pdf", i);
    test::write_file(path, fmt::format("%PDF-wux-hang {}", i));
    ASSERT_TRUE(w.page().send({{"id", 100 + i}, {"cmd", "pdf_page_count"}, {"args", {{"path", path}}}}));
  }
  for (int i = 0; i < 3000 && test::extraction_helpers_of(w.pid()).size() < most; ++i) ::usleep(5000);
  ASSERT_EQ(test::extraction_helpers_of(w.pid()).size(), most);
  const std::string small = files / "small.pdf";
  test::write_file(small, test::make_numbered_pdf(120));
  struct Quick {
    std::string cmd;
    json args;
  } quick[] = {
      {"pdf_page_count", {{"path", small}}},
      {"pdf_extract_text", {{"path", small}, {"start", 119}, {"end", 120}}},
      {"pdf_extract_pages", {{"path", small}, {"start", 3}, {"end", 4}}},
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.page().send({{"id", i}, {"cmd", quick[i].cmd}, {"args", quick[i].args}}));
  // The slow ones end at their limit, minutes away: every answer before that was not held behind them.
  std::map<int, json> got;
  for (int i = 0; i < 3; ++i) {
    json r = w.page().reply(60);
    ASSERT_TRUE(r.is_object()) << "no answer to " << quick[got.size()].cmd;
    got[r["id"].get<int>()] = r["ok"];
  }
  EXPECT_EQ(got[0], 120);
  EXPECT_EQ(got[1].dump(), R"([["Page 119","Page 120"],120,120])");
  ASSERT_TRUE(got[2].is_array()) << got[2].dump();
  EXPECT_EQ(got[2][1], 120);
  EXPECT_EQ(got[2][2], 4);
}

TEST(PoolLoad, AJobWhoseHelperStoppedIsTriedOnOneStoppedHelperAtMost) {
  test::TempDir files;
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  // Reads at once, each long enough to overlap the others, leave several helpers idle.
  std::string text;
  while (text.size() < (4u << 20)) text += "a line of text to read at once with the others\n";
  test::write_file(files / "warm.txt", text);
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(w.page().send(
        {{"id", 100 + i}, {"cmd", "read_file_text"}, {"args", {{"path", files / "warm.txt"}, {"limit", 1}}}}));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(w.page().reply(60).contains("ok"));
  const EndHelpers end{w.pid()};
  const auto stopped = test::extraction_helpers_of(w.pid());
  ASSERT_GE(stopped.size(), 2u);
  for (pid_t p : stopped) ASSERT_EQ(::kill(p, SIGSTOP), 0);
  test::write_file(files / "a.docx",
                   test::make_zip({{"word/document.xml", test::docx_document("<w:p><w:r><w:t>Hello docx</w:t></w:r></w:p>")}}));
  json r = w.call("read_file_text", {{"path", files / "a.docx"}}, "main", 60);
  EXPECT_EQ(r["ok"], "1\tHello docx") << r.dump();
  // A helper the job was tried on was replaced; the job went on to a new one, so every other
  // stopped helper is still there.
  const auto now = test::extraction_helpers_of(w.pid());
  const auto left = std::count_if(stopped.begin(), stopped.end(),
                                  [&](pid_t p) { return std::count(now.begin(), now.end(), p) != 0; });
  EXPECT_EQ(left, static_cast<long>(stopped.size()) - 1) << "tried on " << stopped.size() - left << " stopped helpers";
}

}  // namespace
}  // namespace wux
