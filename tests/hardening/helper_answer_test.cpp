// The process with an extraction helper that a document has taken over: an answer that lies
// about its size, or changes once it is out, is a helper crash. The page hears the crash text,
// and the process stays up and goes on answering.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "src/pdf_ops.h"
#include "src/text_extract/pool.h"
#include "support/proc_usage.h"
#include "support/process.h"

namespace wux {
namespace {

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
      {"an honest answer", "read_file_text", {{"ok", "1\tan honest answer"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = files / ("doc" + std::to_string(n++));
    test::write_file(path, c.doc);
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
  test::write_file(pdf, "cut: the lent document");
  json r = w.call("pdf_extract_text", {{"path", pdf}, {"start", 1}, {"end", 24}});
  ASSERT_FALSE(r.is_null()) << "no answer, the process ended";
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"][0], json(std::vector<std::string>(24, "page"))) << r.dump();
  EXPECT_NE(test::read_file(w.log_file()).find("gave a broken answer"), std::string::npos);
}

}  // namespace
}  // namespace wux
