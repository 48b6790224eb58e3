/*
 * Checks folder listing and the opening of targets against real files in temporary folders,
 * comparing whole replies and error texts. The two opener fixtures change process-wide state, the
 * default program and the XDG data variables, before each test and set it again afterwards.
 * Application lookup is tested at two levels: `command_for` shows which program and arguments a
 * name resolves to, and `open_target` shows that the entry is really started, because a probe
 * script records the arguments it received.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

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
  // The link is not followed: it is listed as a file whose size is the length of the path it
  // stores. That length varies with the temporary folder, so the padding to 12 columns is
  // computed.
  const std::string link_size = std::to_string((d / "C").size());
  // Folders show "-" for a size and end in a slash. "B" compares as "b" and so comes before
  // "b.txt". The last line has no newline.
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
  // Replies repeat the path exactly as given, trailing slash included. An empty folder is a
  // success with its own text, not an empty reply.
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
  // Sets the size without writing data. A file system may refuse a file this large, and then only
  // the wide-size check is skipped.
  const bool sparse = ::ftruncate(fd, 1000000000000LL) == 0;
  ::close(fd);
  write_file(d / "n\xFF.txt", "abc");
  auto r = list_dir(d.path());
  ASSERT_TRUE(r);
  // The size has 13 digits, one more than the column holds, so the line must grow instead of
  // cutting the number.
  if (sparse) {
    EXPECT_NE(r->find("file 1000000000000  big.bin\n"), std::string::npos) << *r;
  }
  // The byte FF is not valid UTF-8, so the listing shows U+FFFD (EF BF BD) in its place.
  EXPECT_NE(r->find("file            3  n\xEF\xBF\xBD.txt"), std::string::npos) << *r;
}

class Open : public ::testing::Test {
 protected:
  // `true` ignores its arguments and succeeds, so no browser or viewer appears during the tests.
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
      // An application that is not installed fails unseen.
      {"x", std::string("no-such-program-wux"), "Opened x", true},
      {std::string("a\0b", 3), none, "Failed to open " + std::string("a\0b", 3) + ": nul byte found in provided data", false},
  };
  for (const auto& c : cases) {
    auto r = open_target(c.target, c.app);
    ASSERT_EQ(r.has_value(), c.ok) << c.target << ": " << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.text);
  }
}

// Installed applications in a private data home and data folders.
class OpenWith : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the old values as optionals, so that `TearDown` can tell a variable that was unset
    // from one that was empty.
    for (const char* v : {"XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
      const char* was = std::getenv(v);
      saved_.emplace_back(v, was ? std::optional<std::string>(was) : std::nullopt);
    }
    ::setenv("XDG_DATA_HOME", (d / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (d / "sys1:" + d / "sys2").c_str(), 1);
    probe = d / "probe";
    // Writes its arguments, one a line, then moves the list into place whole.
    write_file(probe, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
    ::chmod(probe.c_str(), 0755);
    entry("home/applications/wux-viewer.desktop", "Name=Wux Viewer\nName[de]=Wux Betrachter\nIcon=wux\nExec=" + probe + " --view %f");
    // The subfolder becomes part of the id, "sub-tool". The quotes keep "two words" a single
    // argument, `%i` yields two (`--icon` and `t`), `%c` the name, `%k` the path of the entry
    // file, and `%%` one percent sign.
    entry("home/applications/sub/tool.desktop", "Name=Tool\nIcon=t\nExec=\"" + probe + "\" \"two words\" %U %i %c %k 100%%");
    // Has the same id as the entry in the data home, which wins; the name "Shadowed" must
    // therefore find nothing.
    entry("sys1/applications/wux-viewer.desktop", "Name=Shadowed\nExec=/bin/false %f");
    entry("sys1/applications/gone.desktop", "Name=Gone\nHidden=true\nExec=" + probe);
    entry("sys2/applications/tryexec.desktop", "Name=Try\nTryExec=/nonexistent/wux\nExec=" + probe);
    entry("sys2/applications/bare.desktop", "Name=Bare\nExec=" + probe + " --new-window");
    // Written without `entry()`, which would put `Type=Application` first.
    write_file(d / "sys2/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nExec=" + probe + "\n");
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) v ? (void)::setenv(k, v->c_str(), 1) : (void)::unsetenv(k);
  }
  // The closing action group has its own `Exec`, which must not replace the one in the main group.
  void entry(const std::string& rel, const std::string& body) {
    write_file(d / rel, "# comment\n[Desktop Entry]\nType=Application\n" + body + "\n[Desktop Action x]\nExec=/bin/false\n");
  }
  TempDir d;
  std::string probe;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(OpenWith, NamesResolveToInstalledEntries) {
  // No `line` means the name must not resolve. "Bare" has no field code, so the target is
  // appended; "-x.pdf" becomes "./-x.pdf" so that the program cannot read it as an option.
  struct Case {
    std::string application, target;
    std::optional<std::vector<std::string>> line;  // program, then arguments
  } cases[] = {
      {"wux-viewer", "/t/a.pdf", std::vector<std::string>{probe, "--view", "/t/a.pdf"}},
      {"wux-viewer.desktop", "/t/a.pdf", std::vector<std::string>{probe, "--view", "/t/a.pdf"}},
      {"wux viewer", "-x.pdf", std::vector<std::string>{probe, "--view", "./-x.pdf"}},
      {"Wux Betrachter", "b c", std::vector<std::string>{probe, "--view", "b c"}},
      {"sub-tool", "https://a.b/?q=1",
       std::vector<std::string>{probe, "two words", "https://a.b/?q=1", "--icon", "t", "Tool",
                                d / "home/applications/sub/tool.desktop", "100%"}},
      {"Bare", "/t/x", std::vector<std::string>{probe, "--new-window", "/t/x"}},
      {"gone", "/t/x", std::nullopt},
      {"Try", "/t/x", std::nullopt},
      {"link", "/t/x", std::nullopt},
      {"Shadowed", "/t/x", std::nullopt},
      {"rm", "/t/x", std::nullopt},
      {"/bin/rm", "/t/x", std::nullopt},
      {"", "/t/x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto cmd = platform::opener::command_for(c.target, c.application);
    ASSERT_EQ(cmd.has_value(), c.line.has_value()) << c.application;
    if (!cmd) continue;
    std::vector<std::string> got{cmd->program};
    got.insert(got.end(), cmd->args.begin(), cmd->args.end());
    EXPECT_EQ(got, *c.line) << c.application;
  }
  auto plain = platform::opener::command_for("--help", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->program, platform::opener::default_program());
  EXPECT_EQ(plain->args, std::vector<std::string>{"./--help"});
}

TEST_F(OpenWith, TheEntryIsStartedAndAProgramNameIsNot) {
  write_file(d / "doc.txt", "keep");
  // "rm" is no installed application: nothing runs, and the failure is not seen.
  EXPECT_EQ(*open_target(d / "doc.txt", std::string("rm")), "Opened " + d / "doc.txt");
  EXPECT_EQ(*open_target(d / "doc.txt", std::string("Wux Viewer")), "Opened " + d / "doc.txt");
  std::string args;
  // The reply does not show that the program has run, so this polls for about ten seconds at most.
  // The script renames its finished list into place, so a partial one is not seen.
  for (int i = 0; i < 1000 && args.empty(); ++i) {
    std::ifstream in(probe + ".args");
    if (in) args.assign(std::istreambuf_iterator<char>(in), {});
    if (args.empty()) ::usleep(10000);
  }
  EXPECT_EQ(args, "--view\n" + d / "doc.txt" + "\n");
  // Had "rm" been run as a program, the document would be gone.
  EXPECT_EQ(test::read_file(d / "doc.txt"), "keep");
}

}  // namespace
}  // namespace wux::agent_tools
