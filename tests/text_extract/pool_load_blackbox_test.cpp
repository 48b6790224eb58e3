// The document helpers under load, through the real executable's page socket: many reads of
// large files at once hold copies of them bounded by a few files' worth, whatever their
// number; quick PDF jobs get helpers while slow ones hold every helper of their kind; and a
// job whose helper stopped goes to a new helper, not to the next stopped one.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/helper_docs.h"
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
    test::write_file(paths.back(), test::helper_text(head + filler.substr(0, kSize - head.size() - test::kTextMark.size())));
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
  test::write_file(files / "warm.txt", test::helper_text(text));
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

// Copy memory of documents in all: the two shares (64 MiB for documents up to 8 MiB, 128 MiB
// for larger ones).
constexpr std::uint64_t kShares = (64u + 128u) << 20;
constexpr std::uint64_t kMiB = 1u << 20;

// A headless Wux on the virtual clock with its control socket, on the test build (its helper
// hangs on documents that begin with the marker).
struct ClockedWux {
  test::TempDir dir;
  std::string control_sock = dir / "control.sock";
  HeadlessWux w{{{"WUX_EXTRACT_HELPER_TEST_HANG", test::helper_text("wux-hang")}}, {"--sim-control", control_sock, "--virtual-clock"}};
  test::SimControl control;
  bool start() {
    w.program() = WUX_TEST_BIN;
    return w.start() && control.connect_to(control_sock);
  }
  std::unique_ptr<test::Page> page() {
    auto p = std::make_unique<test::Page>();
    return p->connect_to(w.socket_path(), 30) ? std::move(p) : nullptr;
  }
  // Waits until Wux and its helpers hold at least `bytes` of memory files.
  bool holds(std::uint64_t bytes) {
    for (int i = 0; i < 6000; ++i) {
      auto pids = test::extraction_helpers_of(w.pid());
      pids.push_back(w.pid());
      if (test::memory_file_bytes(pids) >= bytes) return true;
      ::usleep(5000);
    }
    return false;
  }
};

// A text of `size` bytes that goes to a helper, beginning with `head`.
std::string text_of_size(std::string_view head, std::size_t size) {
  std::string s = test::helper_text(head);
  while (s.size() < size) s += fmt::format("{:09} a line of the document\n", s.size());
  s.resize(size);
  return s;
}

TEST(PoolLoad, ReadsOfFilesOfUnknownSizeStayWithinTheShares) {
  // Wux's own page map: its size is 0, its content far more than a text read takes.
  ClockedWux c;
  ASSERT_TRUE(c.start());
  // Read alone, it is refused (the system's error at its end, or too large): so is each of many.
  const json alone = c.w.call("read_file_text", {{"path", "/proc/self/pagemap"}}, "main", 60);
  ASSERT_TRUE(alone.contains("err")) << alone.dump();
  MemoryFilePeak peak(c.w.pid());
  constexpr int kReads = 100;
  for (int i = 0; i < kReads; ++i)
    ASSERT_TRUE(c.w.page().send({{"id", i}, {"cmd", "read_file_text"}, {"args", {{"path", "/proc/self/pagemap"}}}}));
  for (int i = 0; i < kReads; ++i) {
    json r = c.w.page().reply(120);
    ASSERT_TRUE(r.is_object()) << i << " answers";
    EXPECT_EQ(r["err"], alone["err"]) << r.dump();
  }
  const std::uint64_t held = peak.stop();
  EXPECT_LE(held, kShares + 8 * kMiB) << kReads << " reads held " << (held >> 20) << " MiB of copies at once";
}

TEST(PoolLoad, ADocumentASlowJobHoldsStopsHoldingOtherPagesReadsWithinSeconds) {
  test::TempDir files;
  const std::string tiny = files / "tiny.txt", nine = files / "nine.txt", forty = files / "forty.txt";
  test::write_file(tiny, test::helper_text("8 bytes\n"));
  test::write_file(nine, text_of_size("nine first\nnine second\n", 9 * kMiB));
  test::write_file(forty, text_of_size("forty first\nforty second\n", 40 * kMiB));
  struct Case {
    const char* name;
    std::string cmd;
    unsigned documents;
    std::size_t size;
    std::uint64_t held;  // what the slow jobs' copies hold once they are made
  } cases[] = {
      // All of a small document's share, were it one page's.
      {"eight hanging documents of 8 MiB", "read_file_text", 8, 8 * kMiB, 48 * kMiB},
      // Most of the large share, in one copy.
      {"a hanging PDF of 95 MiB", "pdf_extract_text", 1, 95 * kMiB, 95 * kMiB},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClockedWux c;
    ASSERT_TRUE(c.start());
    const EndHelpers end{c.w.pid()};
    auto slow = c.page(), other = c.page();
    ASSERT_TRUE(slow && other);
    for (unsigned i = 0; i < k.documents; ++i) {
      const std::string path = files / fmt::format("slow{}", i);
      test::write_file(path, text_of_size(fmt::format("wux-hang {}\n", i), k.size));
      json args = {{"path", path}};
      if (k.cmd == "pdf_extract_text") args.update({{"start", 1}, {"end", 1}});
      ASSERT_TRUE(slow->send({{"id", 100 + i}, {"cmd", k.cmd}, {"args", args}}));
    }
    ASSERT_TRUE(c.holds(k.held));
    // Reads that fit answer while the slow copies are held, the larger one once the slow
    // copies stop counting, a few seconds on.
    ASSERT_TRUE(other->send({{"id", 1}, {"cmd", "read_file_text"}, {"args", {{"path", forty}, {"limit", 2}}}}));
    ASSERT_TRUE(other->send({{"id", 2}, {"cmd", "read_file_text"}, {"args", {{"path", nine}, {"limit", 2}}}}));
    ASSERT_TRUE(other->send({{"id", 3}, {"cmd", "read_file_text"}, {"args", {{"path", tiny}}}}));
    std::map<int, json> got;
    const auto answer = [&](int id) {
      while (!got.contains(id)) {
        json r = other->reply(30);
        if (!r.is_object()) return json("no answer");
        got[r["id"].get<int>()] = r.contains("ok") ? r["ok"] : r;
      }
      return got[id];
    };
    EXPECT_EQ(answer(3), "1\t8 bytes");
    EXPECT_EQ(answer(2), "1\tnine first\n2\tnine second");
    c.control.ok("clock.advance", {{"ms", 3000}});
    EXPECT_EQ(answer(1), "1\tforty first\n2\tforty second");
  }
}

TEST(PoolLoad, AFileThatGrowsWhileItsCopyWaitsIsCopiedWithinTheShares) {
  test::TempDir files;
  ClockedWux c;
  ASSERT_TRUE(c.start());
  const EndHelpers end{c.w.pid()};
  // The page's hanging documents fill what it may hold of the small share, so its reads of
  // a small file wait for their turn.
  for (unsigned i = 0; i < 8; ++i) {
    const std::string path = files / fmt::format("slow{}", i);
    test::write_file(path, text_of_size(fmt::format("wux-hang {}\n", i), 8 * kMiB));
    ASSERT_TRUE(c.w.page().send({{"id", 100 + i}, {"cmd", "read_file_text"}, {"args", {{"path", path}}}}));
  }
  ASSERT_TRUE(c.holds(48 * kMiB));
  for (int i = 0; i < 3000 && test::extraction_helpers_of(c.w.pid()).size() < 6; ++i) ::usleep(5000);
  const auto hanging = test::extraction_helpers_of(c.w.pid());
  const std::string growing = files / "growing.txt";
  const std::string head = "growing first\ngrowing second\n";
  test::write_file(growing, test::helper_text(head));
  constexpr int kReads = 20;
  for (int i = 0; i < kReads; ++i)
    ASSERT_TRUE(c.w.page().send({{"id", i}, {"cmd", "read_file_text"}, {"args", {{"path", growing}, {"limit", 2}}}}));
  // Their turns are asked for at the size the file has now (given the time to).
  ::usleep(1'000'000);
  test::write_file(growing, text_of_size(head, 40 * kMiB));
  MemoryFilePeak peak(c.w.pid());
  // The hanging jobs fail, and their copies go.
  for (pid_t p : hanging) ::kill(p, SIGKILL);
  int read = 0;
  while (read < kReads) {
    json r = c.w.page().reply(120);
    ASSERT_TRUE(r.is_object()) << read << " reads answered";
    if (r["id"].get<int>() >= 100) continue;
    EXPECT_EQ(r["ok"], "1\tgrowing first\n2\tgrowing second") << r.dump();
    ++read;
  }
  // Each read's answer (its text, in a memory file of its helper) is held beside its copy.
  const std::uint64_t held = peak.stop();
  EXPECT_LE(held, 2 * kShares + 8 * kMiB) << kReads << " reads held " << (held >> 20) << " MiB at once";
}

}  // namespace
}  // namespace wux
