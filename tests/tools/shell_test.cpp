/*
 * Runs real shell commands through run_command and checks the captured text, the exit status and
 * the error messages. Most tests go through the helper run, which turns a failed call into a test
 * failure; those that expect an error or pass an output cap call run_command themselves. Since the
 * commands really run, the results depend on tools such as head, tr and ls, and on /proc.
 */
#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include <gtest/gtest.h>

#include "src/shell.h"
#include "support/harness.h"

namespace wux::shell {
namespace {

using test::TempDir;

// A failed call is recorded as a test failure without ending the test, and the caller gets a
// default CommandOutput to compare.
CommandOutput run(const std::string& cmd, std::optional<std::string> cwd = {}, std::optional<std::uint64_t> t = {}) {
  auto r = run_command(cmd, cwd, t);
  EXPECT_TRUE(r) << cmd << ": " << (r ? "" : r.error());
  return r ? *r : CommandOutput{};
}

TEST(Shell, OutputAndExitStatus) {
  struct Case {
    const char* cmd;
    std::string output;
    int exit_code;
  } cases[] = {
      {"echo hello", "hello\n", 0},
      {"echo err >&2; echo out", "out\nerr\n", 0},  // all of stdout first
      {"exit 3", "", 3},
      {"", "", 0},
      {"echo before; kill -9 $$", "before\n", -1},  // ended by a signal
      {"printf 'a\\377b\\300'", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", 0},
      {"no-such-command-wux 2>/dev/null", "", 127},
  };
  for (const auto& c : cases) {
    auto o = run(c.cmd);
    EXPECT_EQ(o.output, c.output) << c.cmd;
    EXPECT_EQ(o.exit_code, c.exit_code) << c.cmd;
  }
  // The text is compared whole, so the order of the keys counts too.
  EXPECT_EQ(dump_compact(to_json(CommandOutput{"hi\n", 0})), R"({"output":"hi\n","exit_code":0})");
}

TEST(Shell, WorkingFolder) {
  TempDir d;
  test::write_file(d / "file", "x");
  EXPECT_EQ(run("pwd", d.path()).output, d.path() + "\n");
  char here[4096];
  ASSERT_TRUE(::getcwd(here, sizeof here));
  EXPECT_EQ(run("pwd").output, std::string(here) + "\n");
  struct Case {
    std::string cwd;
    const char* error;
  } cases[] = {
      {"", "No such file or directory (os error 2)"},
      {d / "missing", "No such file or directory (os error 2)"},
      {d / "file", "Not a directory (os error 20)"},
      {std::string("a\0b", 3), "nul byte found in provided data"},
  };
  for (const auto& c : cases) {
    auto r = run_command("true", c.cwd, std::nullopt);
    ASSERT_FALSE(r) << c.cwd;
    EXPECT_EQ(r.error(), c.error);
  }
  // The explicit length of 8 keeps the NUL and the b after it; without it the string would end at
  // "echo a".
  auto nul = run_command(std::string("echo a\0b", 8), std::nullopt, std::nullopt);
  EXPECT_EQ(nul.error(), "nul byte found in provided data");
}

TEST(Shell, TimeOuts) {
  // Zero is a real limit, not a way to ask for none.
  auto zero = run("echo never", std::nullopt, 0);
  EXPECT_EQ(zero.output, "Command timed out after 0ms");
  EXPECT_EQ(zero.exit_code, -1);
  // A background child that keeps the pipe open holds the call until the time-out.
  auto held = run("sleep 3 & echo started", std::nullopt, 150);
  // The message stands in place of "started", which the command had time to print.
  EXPECT_EQ(held.output, "Command timed out after 150ms");
  EXPECT_EQ(held.exit_code, -1);
  // Added to a clock reading, this value would wrap round; the command must still finish normally.
  auto huge = run("echo fine", std::nullopt, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(huge.output, "fine\n");
}

TEST(Shell, LargeOutputWholeAndCapped) {
  auto big = run("head -c 5000000 /dev/zero | tr '\\0' a");
  EXPECT_EQ(big.output.size(), 5000000u);
  EXPECT_EQ(big.exit_code, 0);
  // A capped stream keeps being drained, so the writer finishes normally.
  auto capped = run_command("head -c 300000 /dev/zero | tr '\\0' b; echo tail >&2", std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->exit_code, 0);
  EXPECT_EQ(capped->output, std::string(1000, 'b') + "\n[... output truncated after 1000 bytes ...]\ntail\n");
}

TEST(Shell, ChildGetsOnlyTheStandardStreams) {
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  auto o = run("ls /proc/$$/fd");
  ::close(leak);
  EXPECT_EQ(o.output, "0\n1\n2\n");
}

}  // namespace
}  // namespace wux::shell
