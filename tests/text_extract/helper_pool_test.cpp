// Containment: a document that kills or hangs its helper gets the job's failure text,
// and the next call works on a fresh helper.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/log.h"
#include "src/text_extract/pool.h"
#include "support/harness.h"
#include "support/helper_docs.h"
#include "text_extract/helper_env.h"
#include "text_extract/pdf_fixture.h"

namespace wux {
namespace {

using test::Harness;

class HelperPool : public ::testing::Test {
 protected:
  Harness h;
  // Returns the full path, because the commands take it and the time-limit text and the log record
  // checked below quote it.
  std::string put(const std::string& name, std::string_view bytes) {
    std::string p = h.home() + "/" + name;
    test::write_file(p, bytes);
    return p;
  }
};

TEST_F(HelperPool, HelperIsUsed) {
  // The tests run with a helper; without one the jobs would run in process.
  EXPECT_EQ(access(text_extract::pool::helper_path().c_str(), X_OK), 0) << text_extract::pool::helper_path();
}

// Each round mixes calls that kill their helper with calls on good documents, so a good PDF is
// read right after a crash. The second round shows that the pool also recovers from repeated
// crashes.
TEST_F(HelperPool, CrashGetsFailureTextAndNextCallWorks) {
  // The helper's hook compares only the head of the content with the marker, so the marker has to
  // come first and what follows it is free.
  const std::string crash = std::string(test::kCrashMarker) + " rest of the file";
  auto doc = put("crash.txt", crash);
  auto pdf = put("crash.pdf", crash);
  auto good_pdf = put("good.pdf", test::make_numbered_pdf(2));
  auto good_txt = put("good.txt", "fine");
  for (int round = 0; round < 2; ++round) {
    auto r = h.call("read_file_text", {{"path", doc}});
    EXPECT_EQ(r.error, "background task failed");
    EXPECT_EQ(h.call("read_file_text", {{"path", good_txt}}).value, "1\tfine");
    r = h.call("pdf_extract_text", {{"path", pdf}, {"start", 1}, {"end", 1}});
    // Text extraction has a crash message of its own; the page count and the page extraction
    // report the general failure.
    EXPECT_EQ(r.error, "PDF text extraction crashed on this file (malformed or unsupported PDF)");
    r = h.call("pdf_extract_text", {{"path", good_pdf}, {"start", 1}, {"end", 2}});
    EXPECT_EQ(r.value.dump(), R"([["Page 1","Page 2"],2,2])");
    EXPECT_EQ(h.call("pdf_page_count", {{"path", pdf}}).error, "background task failed");
    EXPECT_EQ(h.call("pdf_page_count", {{"path", good_pdf}}).value, 2);
    EXPECT_EQ(h.call("pdf_extract_pages", {{"path", pdf}, {"start", 1}, {"end", 1}}).error, "background task failed");
  }
}

TEST_F(HelperPool, OverrunIsStopped) {
  auto saved = text_extract::pool::limits();
  auto l = saved;
  // 200 ms is the "0.2 seconds" of the messages expected below, so the two have to change
  // together.
  l.time = std::chrono::milliseconds(200);
  text_extract::pool::set_limits(l);
  auto doc = put("hang.txt", std::string(test::kHangMarker) + "...");
  auto pdf = put("hang.pdf", std::string(test::kHangMarker) + "...");
  // Stopped at the limit, a job answers as an ordinary failure of its reading that names the
  // limit; the PDF commands without a form of their own for it fail as a background task.
  const struct {
    const char* cmd;
    json args;
    std::string error;
  } cases[] = {
      {"read_file_text", {{"path", doc}},
       "The text of " + doc + " could not be extracted within its time limit of 0.2 seconds. Inspect or split it "
       "with local commands via Bash instead."},
      {"pdf_extract_text", {{"path", pdf}, {"start", 1}, {"end", 3}},
       "cannot extract text: the extraction was stopped at its time limit of 0.2 seconds"},
      {"pdf_page_count", {{"path", pdf}}, "background task failed"},
  };
  // EXPECT rather than ASSERT: a wrong message must not leave the test before the saved limits are
  // put back.
  for (const auto& c : cases) EXPECT_EQ(h.call(c.cmd, c.args).error, c.error) << c.cmd;
  // Restored before the last call, so that the ordinary text is not read under the 200 ms limit.
  text_extract::pool::set_limits(saved);
  EXPECT_EQ(h.call("read_file_text", {{"path", put("ok.txt", "after")}}).value, "1\tafter");
}

TEST_F(HelperPool, HelperLogRecordsReachTheParentLogger) {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> records;
  // The sink holds references to this test's locals, so it must be removed before they go out of
  // scope. The mutex keeps appends apart should records arrive on different threads.
  log::set_sink([&](log::Level, std::string_view target, std::string_view msg) {
    std::lock_guard lock(m);
    records.emplace_back(target, msg);
  });
  // Each accented letter is a single high byte with no continuation byte after it, which is
  // invalid UTF-8 and forces the decoding that logs the record. The literal is split after \xE9
  // because the following "e" would otherwise be taken as another hex digit of the escape.
  auto p = put("latin.txt", "Cr\xE8me br\xFBl\xE9" "e et caf\xE9 au lait, \xE9t\xE9 comme hiver.");
  auto r = h.call("read_file_text", {{"path", p}});
  // Removed before the ASSERT, which may return early, and before the loop, which reads the
  // records without the lock.
  log::set_sink(nullptr);
  ASSERT_TRUE(r) << r.error;
  bool found = false;
  // The name of the chosen encoding stands between the tested prefix and the path, so the test
  // does not depend on which one was picked.
  for (auto& [t, msg] : records)
    if (t == "wux_agent_desktop_lib::text_extract::encoding" &&
        msg.starts_with("[text-extract] decoded non-UTF-8 text as ") && msg.ends_with(p))
      found = true;
  EXPECT_TRUE(found);
}

// Four hanging jobs and the short one need five helpers: more than the two kept idle, yet within
// the maximum of six. If the short job had to queue, it would be answered only after a hanging one
// was stopped at five seconds, and the check on the empty slots would notice.
TEST_F(HelperPool, AShortJobDoesNotWaitBehindLongOnes) {
  auto saved = text_extract::pool::limits();
  auto l = saved;
  l.time = std::chrono::milliseconds(5'000);
  l.idle_helpers = 2;
  l.max_helpers = 6;
  text_extract::pool::set_limits(l);
  // More hanging jobs than helpers are kept; the pool grows for the short one.
  std::vector<std::shared_ptr<std::optional<test::CallResult>>> hung;
  for (int i = 0; i < 4; ++i)
    hung.push_back(h.start("read_file_text", {{"path", put("hang" + std::to_string(i) + ".txt",
                                                           std::string(test::kHangMarker) + "...")}}));
  // helper_text makes a text that goes to a helper; the app reads a plain one itself, which would
  // say nothing about the pool.
  auto r = h.call("read_file_text", {{"path", put("short.txt", test::helper_text("short"))}});
  EXPECT_EQ(r.value, "1\tshort");
  for (auto& s : hung) EXPECT_FALSE(s->has_value()) << "a hanging job ended before the short one was answered";
  // The hanging ones are stopped at their limit.
  for (auto& s : hung) ASSERT_TRUE(h.wait(s));
  text_extract::pool::set_limits(saved);
}

// All twelve calls are started before the first wait. Slot i belongs to path i, so the number in
// each text shows that no answer reached another call: f7.txt must give "text 7".
TEST_F(HelperPool, ParallelCallsShareThePool) {
  std::vector<std::shared_ptr<std::optional<test::CallResult>>> slots;
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) paths.push_back(put("f" + std::to_string(i) + ".txt", "text " + std::to_string(i)));
  for (auto& p : paths) slots.push_back(h.start("read_file_text", {{"path", p}}));
  for (std::size_t i = 0; i < slots.size(); ++i) {
    ASSERT_TRUE(h.wait(slots[i]));
    EXPECT_EQ((*slots[i])->value, "1\ttext " + std::to_string(i));
  }
}

}  // namespace
}  // namespace wux
