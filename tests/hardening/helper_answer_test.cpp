// The process with an extraction helper that a document has taken over: an answer that lies
// about its size, or changes once it is out, is a helper crash. The page hears the crash text,
// and the process stays up and goes on answering; a text that is not UTF-8 is answered with
// its bad bytes replaced. A helper that stops half-way through an
// answer costs a job a few helpers, one that answers twice ends, and one that floods the log
// has its records cut off.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/pdf_ops.h"
#include "src/text_extract/pool.h"
#include "support/helper_docs.h"
#include "support/proc_usage.h"
#include "support/process.h"

namespace wux {
namespace {

using test::ended;

using test::HeadlessWux;

TEST(HostileHelper, ABrokenAnswerIsAHelperCrash) {
  test::TempDir files;
  HeadlessWux w(std::map<std::string, std::string>{{"WUX_EXTRACT_HELPER", WUX_HOSTILE_HELPER}});
  w.program() = WUX_TEST_BIN;
  ASSERT_TRUE(w.start());
  const std::string crashed(text_extract::pool::kTaskFailed);
  struct Case {
    const char* doc;
    const char* cmd;
    json want;
  } cases[] = {
      {"short: its memory file is shorter than it says", "read_file_text", {{"err", crashed}}},
      {"short, read as a PDF", "pdf_extract_text", {{"err", std::string(pdf_ops::kTextCrashed)}}},
      {"long: its memory file is longer than it says", "read_file_text", {{"err", crashed}}},
      {"shrink: unsealed, mapped writable and cut after answering", "read_file_text", {{"err", crashed}}},
      {"unsealable: a memory file that takes no seals, cut after answering", "read_file_text", {{"err", crashed}}},
      {"pipe: no memory file at all", "read_file_text", {{"err", crashed}}},
      {"frame: a header claiming a gigabyte", "read_file_text", {{"err", crashed}}},
      {"pages: a last page past the end", "pdf_extract_pages", {{"err", crashed}}},
      {"unsealed: left open to sealing", "read_file_text", {{"ok", "1\tsealed by the app"}}},
      {"damaged: a text that is not UTF-8 throughout", "read_file_text", {{"ok", "1\tline one\n2\tbad \xEF\xBF\xBD byte"}}},
      {"an honest answer", "read_file_text", {{"ok", "1\tan honest answer"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = files / ("doc" + std::to_string(n++));
    test::write_file(path, test::helper_text(c.doc));
    json args = {{"path", path}};
    if (std::string_view(c.cmd) != "read_file_text") args.update({{"start", 1}, {"end", 9}});
    json r = w.call(c.cmd, args);
    ASSERT_FALSE(r.is_null()) << c.doc << ": no answer, the process ended";
    const json got = r.contains("ok") ? json{{"ok", r["ok"]}} : json{{"err", r.value("err", r.dump())}};
    EXPECT_EQ(got, c.want) << c.doc;
    ASSERT_EQ(::kill(w.pid(), 0), 0) << c.doc;
  }
  // The claimed gigabyte was never taken.
  EXPECT_LT(test::status_kib(w.pid(), "VmHWM"), 256u * 1024) << "peak resident KiB";

  // A helper that cuts the document it was lent, then has its pages read again: the app's
  // own copy of the bytes stays whole.
  const std::string pdf = files / "cut.pdf";
  test::write_file(pdf, test::helper_text("cut: the lent document"));
  json r = w.call("pdf_extract_text", {{"path", pdf}, {"start", 1}, {"end", 24}});
  ASSERT_FALSE(r.is_null()) << "no answer, the process ended";
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"][0], json(std::vector<std::string>(24, "page"))) << r.dump();
  EXPECT_NE(test::read_file(w.log_file()).find("gave a broken answer"), std::string::npos);
}

// The PIDs of the hostile helpers started so far, in order.
std::vector<pid_t> helper_starts(const std::string& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

class HostileHelperStarts : public ::testing::Test {
 protected:
  test::TempDir files;
  std::string starts = files / "starts";
  // The app notices a helper's silence after 1.5 s here rather than 5 s.
  HeadlessWux w{std::map<std::string, std::string>{{"WUX_EXTRACT_HELPER", WUX_HOSTILE_HELPER},
                                                   {"WUX_HOSTILE_HELPER_STARTS", starts},
                                                   {"WUX_EXTRACT_TEST_SILENCE_MS", "1500"}}};
  void SetUp() override {
    w.program() = WUX_TEST_BIN;
    ASSERT_TRUE(w.start());
  }
  ~HostileHelperStarts() override {
    for (pid_t p : helper_starts(starts)) ::kill(p, SIGKILL);
  }
  json read(const std::string& name, const std::string& text) {
    test::write_file(files / name, test::helper_text(text));
    return w.call("read_file_text", {{"path", files / name}}, "main", 40);
  }
};

TEST_F(HostileHelperStarts, AJobWhoseHelpersStopHalfWayThroughTheAnswerFailsAfterAFew) {
  const json r = read("silent", "silent: half an answer, then nothing");
  ASSERT_FALSE(r.is_null()) << "no answer in 40 s";
  EXPECT_EQ(r.value("err", r.dump()), text_extract::pool::kTaskFailed);
  const auto started = helper_starts(starts);
  EXPECT_GE(started.size(), 2u);
  EXPECT_LE(started.size(), 3u) << "helpers started for one job";
  EXPECT_NE(test::read_file(w.log_file()).find("went silent"), std::string::npos);
  // The next job gets a helper of its own and its answer.
  EXPECT_EQ(read("honest", "an honest answer")["ok"], "1\tan honest answer");
}

TEST_F(HostileHelperStarts, AnAnswerNobodyAskedForEndsItsHelperAndReachesNoJob) {
  EXPECT_EQ(read("twice", "twice: answers this, then again")["ok"], "1\ttwice: answers this, then again");
  const auto first = helper_starts(starts);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(read("next", "the next job's own text")["ok"], "1\tthe next job's own text");
  EXPECT_TRUE(ended(first[0])) << "the helper that answered twice still runs";
  EXPECT_EQ(helper_starts(starts).size(), 2u);
  EXPECT_NE(test::read_file(w.log_file()).find("another job"), std::string::npos);
}

TEST_F(HostileHelperStarts, AFloodOfLogRecordsReachesTheOutputCutShort) {
  const std::uint64_t before = w.output_bytes();
  // Twenty megabytes of records come before the answer.
  EXPECT_EQ(read("flood", "flood: the log, then the answer")["ok"], "1\tflooded");
  const auto said = [](const std::string& s) { return s.find("log records dropped") != std::string::npos; };
  for (int i = 0; i < 500 && !said(w.output() + w.errors()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(said(w.output() + w.errors()));
  EXPECT_LT(w.output_bytes() - before, 2u << 20) << "bytes written to standard output and error";
  EXPECT_EQ(read("after", "after the flood")["ok"], "1\tafter the flood");
}

}  // namespace
}  // namespace wux
