/*
 * Checks that reading the end of a log honours the requested size and a fixed cap, and always
 * yields valid text for the bytes tested here.
 */
#include <gtest/gtest.h>

#include "src/log_tail.h"
#include "support/harness.h"

namespace wux::log_tail {
namespace {

using test::TempDir;
using test::write_file;

TEST(LogTail, WindowsOfTheFile) {
  TempDir d;
  const std::string p = d / "wux-agent.log";
  EXPECT_EQ(*read_tail(p, std::nullopt), "");  // no log yet
  write_file(p, std::string(50, 'x'));
  // A limit above the file's size returns the whole file, even at the largest 64-bit value, where
  // careless arithmetic would wrap.
  struct Case {
    std::optional<std::uint64_t> max;
    std::size_t size;
  } cases[] = {{std::nullopt, 50}, {0, 0}, {100, 50}, {10, 10}, {16777216, 50}, {~0ull, 50}};
  for (const auto& c : cases) EXPECT_EQ(read_tail(p, c.max)->size(), c.size);
}

TEST(LogTail, CapIsSixteenMiB) {
  TempDir d;
  const std::string p = d / "wux-agent.log";
  // Four bytes over the cap: a first character of 'y' proves that "head" was dropped from the
  // front.
  write_file(p, "head" + std::string(16777216, 'y'));
  for (auto max : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{16777216},
                   std::optional<std::uint64_t>{1ull << 40}}) {
    auto t = read_tail(p, max);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 16777216u);
    EXPECT_EQ(t->front(), 'y');
  }
}

TEST(LogTail, SplitAndInvalidSequencesBecomeReplacements) {
  TempDir d;
  const std::string p = d / "wux-agent.log";
  write_file(p, "a\xF0\x9F\x98\x80");  // a, then a four-byte character
  // The limit counts file bytes, not reply bytes: three stray continuation bytes become three
  // replacements, nine bytes in all.
  EXPECT_EQ(*read_tail(p, 3), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(*read_tail(p, 1), "\xEF\xBF\xBD");
  write_file(p, "ok\xFFok\n");
  EXPECT_EQ(*read_tail(p, std::nullopt), "ok\xEF\xBF\xBDok\n");
}

}  // namespace
}  // namespace wux::log_tail
