/*
 * Checks the log from the form of a line to its two destinations, the log file and the page. The
 * pure parts, line format and page filter, are called directly; the file's size limit is tried on
 * files filled to chosen sizes. The last test sends records through the global log functions of a
 * running harness and compares what reached the file with what reached the page.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/log.h"
#include "platform/services/log_service.h"
#include "src/lib/run.h"
#include "support/harness.h"

namespace wux {
namespace {

using platform::format_log_line;

TEST(Logging, LineFormIsUtcToTheSecond) {
  // 2025-03-01 09:05:07 UTC
  const std::int64_t t = 1740819907000;
  EXPECT_EQ(format_log_line(t, "wux_agent_desktop_lib::system_tray", log::Level::Info, "hello"),
            "[2025-03-01][09:05:07][wux_agent_desktop_lib::system_tray][INFO] hello");
  // One second apart around midnight: different dates.
  const std::int64_t midnight = 1735689600000;  // 2025-01-01 00:00:00
  EXPECT_EQ(format_log_line(midnight - 1000, "t", log::Level::Warn, "a"), "[2024-12-31][23:59:59][t][WARN] a");
  EXPECT_EQ(format_log_line(midnight, "t", log::Level::Error, "b"), "[2025-01-01][00:00:00][t][ERROR] b");
  // An empty message still leaves the space after the last bracket.
  EXPECT_EQ(format_log_line(0, "t", log::Level::Debug, ""), "[1970-01-01][00:00:00][t][DEBUG] ");
}

TEST(Logging, PageFilter) {
  // Passing takes both the Error level and a target that begins with wux_agent_desktop_lib. It is
  // a plain prefix test that does not stop at a module boundary: "libextra" passes, while "li",
  // one letter short, does not.
  struct Case {
    log::Level level;
    const char* target;
    bool pass;
  } cases[] = {
      {log::Level::Error, "wux_agent_desktop_lib::mic::capture", true},
      {log::Level::Warn, "wux_agent_desktop_lib::mic::capture", false},
      {log::Level::Error, "wux_agent_desktop_lib", true},
      {log::Level::Error, "wux_agent_desktop_libextra", true},
      {log::Level::Error, "wux_agent_desktop_li", false},
      {log::Level::Error, "webview:main", false},
      {log::Level::Error, "framework::runtime", false},
  };
  for (const auto& c : cases) EXPECT_EQ(log_page_filter(c.level, c.target), c.pass) << c.target;
}

class LogFileTest : public testing::Test {
 protected:
  test::TempDir dir;
  std::string path = dir / "wux-agent.log";
  static constexpr std::uint64_t kLimit = 10'485'760;
  // A missing file and an empty one both give 0.
  std::uint64_t size() {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
};

TEST_F(LogFileTest, FullFileAtStartIsBegunAnew) {
  // Exactly at the limit already counts as full, and the file is emptied by open(), before
  // anything is written.
  test::write_file(path, std::string(kLimit, 'x'));
  platform::LogFile f;
  ASSERT_TRUE(f.open(path, kLimit));
  EXPECT_EQ(size(), 0u);
  ASSERT_TRUE(f.write_line("first"));
  EXPECT_EQ(test::read_file(path), "first\n");
}

TEST_F(LogFileTest, RecordThatWouldOverflowStartsANewFile) {
  // 60 bytes under the limit, so open() keeps the content. The 100-byte record would end at
  // 10,485,800, 40 past the limit, so the old content goes and the record stands alone.
  test::write_file(path, std::string(10'485'700, 'x'));
  platform::LogFile f;
  ASSERT_TRUE(f.open(path, kLimit));
  const std::string line(99, 'y');  // 100 bytes with its line feed
  ASSERT_TRUE(f.write_line(line));
  EXPECT_EQ(test::read_file(path), line + "\n");
  // A record that fits is appended.
  ASSERT_TRUE(f.write_line("z"));
  // 100 bytes from the first record and 2 from "z" with its line feed.
  EXPECT_EQ(size(), 102u);
}

TEST_F(LogFileTest, OversizedRecordIsWrittenWholeIntoAFreshFile) {
  platform::LogFile f;
  // The second record takes 101 bytes, more than the limit of 64 even in an empty file. It is
  // neither cut nor dropped, but "a" has to make way for it.
  ASSERT_TRUE(f.open(path, 64));
  ASSERT_TRUE(f.write_line("a"));
  ASSERT_TRUE(f.write_line(std::string(100, 'b')));
  EXPECT_EQ(test::read_file(path), std::string(100, 'b') + "\n");
}

TEST(Logging, ServiceWritesFileAndSendsOnlyOwnErrorsToThePage) {
  test::HarnessOptions o;
  o.with_logging = true;
  test::Harness h(o);
  log::error("wux_agent_desktop_lib::mic::capture", "device lost: {}", 3);
  log::warn("wux_agent_desktop_lib::mic::capture", "only a warning");
  log::error("webview:main", "from the page");
  log::debug("wux_agent_desktop_lib", "never written");
  // The runtime goes idle first and the app is pumped after it, so the file and the page events
  // are complete before they are read.
  h.app().runtime().wait_idle();
  h.app().pump();
  const std::string text = test::read_file(h.log_path());
  EXPECT_NE(text.find("][wux_agent_desktop_lib::mic::capture][ERROR] device lost: 3\n"), std::string::npos);
  EXPECT_NE(text.find("][WARN] only a warning\n"), std::string::npos);
  EXPECT_EQ(text.find("never written"), std::string::npos);
  int page = 0;
  for (const auto& m : h.events()) {
    if (m.event != "log://log") continue;
    ++page;
    auto p = json::parse(m.payload_json);
    EXPECT_EQ(p["level"], 5);
    EXPECT_NE(p["message"].get<std::string>().find("device lost: 3"), std::string::npos);
    // The page's message ends with the text itself, without the line feed that the file has.
    EXPECT_EQ(p["message"].get<std::string>().back(), '3');
  }
  EXPECT_EQ(page, 1);  // one window, one own error
  // The sink is global to the process; it is taken out while the harness still exists, so that
  // later log calls do not reach it.
  log::set_sink(nullptr);
}

}  // namespace
}  // namespace wux
