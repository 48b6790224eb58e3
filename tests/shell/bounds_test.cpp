// What a page can make the process hold, through the real executable's sockets: log
// records, channels and the delivered messages each have a bound in bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/proc_usage.h"
#include "support/process.h"

namespace wux {
namespace {

using test::HeadlessWux;

using test::rss_kib;

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

TEST(Bounds, AHugeLogRecordIsCutAndTheFileKeepsItsLimit) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  const std::string huge(20u << 20, 'x');
  EXPECT_EQ(w.call("plugin:log|log", {{"level", 3}, {"message", huge}})["ok"], nullptr);
  EXPECT_EQ(w.call("plugin:log|log", {{"level", 3}, {"message", "after"}, {"location", std::string(1u << 20, 'l')}})["ok"],
            nullptr);
  const std::string log = test::read_file(w.log_file());
  EXPECT_LE(log.size(), 10'485'760u);
  EXPECT_NE(log.find("x [... " + std::to_string(huge.size() - (64u << 10)) + " bytes cut]\n"), std::string::npos);
  EXPECT_NE(log.find(" after\n"), std::string::npos);
  EXPECT_LT(log.size(), 512u << 10);
  EXPECT_LE(file_size(w.log_file()), 10'485'760u);
}

TEST(Bounds, APageKeepsABoundedNumberOfChannelsItsNewestOpen) {
  test::TempDir ctl;
  HeadlessWux w({}, {"--sim-control", ctl / "ctl.sock"});
  ASSERT_TRUE(w.start());
  test::SimControl c;
  ASSERT_TRUE(c.connect_to(ctl / "ctl.sock"));
  constexpr int kMade = 10000;
  for (int i = 0; i < kMade; ++i) ASSERT_TRUE(w.page().send({{"id", i + 1}, {"new_channel", true}}));
  std::uint32_t first = 0, last = 0;
  for (int i = 0; i < kMade; ++i) {
    json r = w.page().reply(30);
    ASSERT_TRUE(r.contains("channel")) << r.dump();
    if (i == 0) first = r["channel"].get<std::uint32_t>();
    last = r["channel"].get<std::uint32_t>();
  }
  json open = c.ok("channel.list");
  EXPECT_EQ(open.size(), 4096u);
  EXPECT_EQ(std::count(open.begin(), open.end(), json(first)), 0);
  EXPECT_EQ(std::count(open.begin(), open.end(), json(last)), 1);
  // The oldest one was closed as a reloaded page's would be: a command refuses its id.
  json refused = w.call("mic_native_start", {{"channel", "__CHANNEL__:" + std::to_string(first)}, {"requestId", 1}, {"muted", false}});
  EXPECT_TRUE(refused.contains("err")) << refused.dump();
}

TEST(Bounds, LargeEmitsAreNotAllKept) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.call("greet", {{"name", "x"}}).contains("ok"));
  const std::size_t base = rss_kib(w.pid());
  const std::string payload(2u << 20, 'p');
  for (int i = 0; i < 48; ++i)
    ASSERT_EQ(w.call("plugin:event|emit", {{"event", "big"}, {"payload", payload}})["ok"], nullptr) << i;
  const std::size_t after = rss_kib(w.pid());
  // 96 MiB were emitted; the delivered history keeps at most 32 MiB of them (the rest of
  // the allowance is the copies of one emit on its way, which the allocator keeps for reuse).
  EXPECT_LE(after, base + 72 * 1024) << base << " -> " << after;
}

}  // namespace
}  // namespace wux
