#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/opener.h"
#include "src/agent_tools.h"
#include "support/harness.h"

namespace wux::agent_tools {
namespace {

using test::TempDir;
using test::write_file;

TEST(ListDir, LinesSortedByLowerCaseName) {
  TempDir d;
  write_file(d / "b.txt", "12345");
  write_file(d / "A.txt", "");
  ASSERT_EQ(::mkdir((d / "C").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((d / "B").c_str(), 0700), 0);
  write_file(d / ".hidden", "x");
  write_file(d / "\xC3\x84rger", "");  // Ärger sorts by "ä", after every ASCII letter
  ASSERT_EQ(::symlink((d / "C").c_str(), (d / "clink").c_str()), 0);
  auto r = list_dir(d.path());
  ASSERT_TRUE(r) << r.error();
  const std::string link_size = std::to_string((d / "C").size());
  EXPECT_EQ(*r,
            "file            1  .hidden\n"
            "file            0  A.txt\n"
            "dir             -  B/\n"
            "file            5  b.txt\n"
            "dir             -  C/\n"
            "file " + std::string(12 - link_size.size(), ' ') + link_size + "  clink\n"
            "file            0  \xC3\x84rger");
}

TEST(ListDir, EmptyMissingAndNotAFolder) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "empty").c_str(), 0700), 0);
  write_file(d / "file", "x");
  struct Case {
    std::string path;
    bool ok;
    std::string text;
  } cases[] = {
      {d / "empty", true, d / "empty" + " is empty"},
      {d / "empty/", true, d / "empty/" + " is empty"},
      {d / "nope", false, d / "nope" + ": No such file or directory (os error 2)"},
      {d / "nope/", false, d / "nope/" + ": No such file or directory (os error 2)"},
      {d / "file", false, d / "file" + ": Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto r = list_dir(c.path);
    ASSERT_EQ(r.has_value(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *r : r.error(), c.text);
  }
}

TEST(ListDir, WideSizesAndInvalidNames) {
  TempDir d;
  const std::string big = d / "big.bin";
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  const bool sparse = ::ftruncate(fd, 1000000000000LL) == 0;
  ::close(fd);
  write_file(d / "n\xFF.txt", "abc");
  auto r = list_dir(d.path());
  ASSERT_TRUE(r);
  if (sparse) EXPECT_NE(r->find("file 1000000000000  big.bin\n"), std::string::npos) << *r;
  EXPECT_NE(r->find("file            3  n\xEF\xBF\xBD.txt"), std::string::npos) << *r;
}

class Open : public ::testing::Test {
 protected:
  void SetUp() override { platform::opener::set_default_program("true"); }
  void TearDown() override { platform::opener::set_default_program("xdg-open"); }
  TempDir d;
};

TEST_F(Open, UrlsPassUncheckedPathsMustExist) {
  write_file(d / "doc.txt", "x");
  ASSERT_EQ(::symlink((d / "gone").c_str(), (d / "dangling").c_str()), 0);
  const std::optional<std::string> none;
  struct Case {
    std::string target;
    std::optional<std::string> app;
    std::string text;  // reply or error
    bool ok;
  } cases[] = {
      {"https://example.com/a?b=c", none, "Opened https://example.com/a?b=c", true},
      {"http://x", none, "Opened http://x", true},
      {"mailto:someone@example.com", none, "Opened mailto:someone@example.com", true},
      {"file:///does/not/exist", none, "Opened file:///does/not/exist", true},
      {"HTTP://x", none, "Failed to open HTTP://x: No such file or directory (os error 2)", false},
      {d / "missing", none, "Failed to open " + d / "missing" + ": No such file or directory (os error 2)", false},
      {d / "dangling", none, "Failed to open " + d / "dangling" + ": No such file or directory (os error 2)", false},
      {d / "missing", std::string("true"), "Opened " + d / "missing", true},  // no check with an application
      {d / "doc.txt", none, "Opened " + d / "doc.txt", true},
      {d.path(), none, "Opened " + d.path(), true},
      {"x", std::string("no-such-program-wux"), "Failed to open x: No such file or directory (os error 2)", false},
      {std::string("a\0b", 3), none, "Failed to open " + std::string("a\0b", 3) + ": nul byte found in provided data", false},
  };
  for (const auto& c : cases) {
    auto r = open_target(c.target, c.app);
    ASSERT_EQ(r.has_value(), c.ok) << c.target << ": " << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.text);
  }
}

TEST(OpenerCommand, TargetFirstAndNeverAnOption) {
  auto plain = platform::opener::command_for("https://a.b", std::nullopt);
  EXPECT_EQ(plain.program, platform::opener::default_program());
  EXPECT_EQ(plain.args, std::vector<std::string>{"https://a.b"});
  auto dash = platform::opener::command_for("--help", std::nullopt);
  EXPECT_EQ(dash.args, std::vector<std::string>{"./--help"});
  auto app = platform::opener::command_for("-x.pdf", std::string("evince"));
  EXPECT_EQ(app.program, "evince");
  EXPECT_EQ(app.args, std::vector<std::string>{"./-x.pdf"});
}

}  // namespace
}  // namespace wux::agent_tools
