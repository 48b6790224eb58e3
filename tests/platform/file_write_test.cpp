// The desktop's own files written whole: through a link, never over one or over what is no
// regular file, and no temporary of a killed write left for good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_write.h"
#include "support/harness.h"

namespace wux {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using platform::replace_file;

TEST(FileWrite, ALinkIsWrittenThroughAndWhatIsNoRegularFileLeftAlone) {
  struct Case {
    const char* what;
    std::optional<std::string> link;  // what a link at the entry holds ("@": the temp folder); none: a FIFO
    std::string written;              // where the text lands; empty: refused
    std::string refused;              // what the refusal says after the entry's path
  };
  const Case cases[] = {
      {"a FIFO", std::nullopt, "", "is a FIFO, not a regular file"},
      {"a link to a folder", "@/elsewhere", "", "is a link to @/elsewhere, which is a folder, not a regular file"},
      {"a link to a file not there yet", "@/elsewhere/entry.desktop", "elsewhere/entry.desktop", ""},
      {"a relative link", "../elsewhere/entry.desktop", "elsewhere/entry.desktop", ""},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    fs::create_directories(d / "apps");
    fs::create_directories(d / "elsewhere");
    const std::string entry = d / "apps/entry.desktop";
    const auto at = [&](std::string s) {
      if (const auto i = s.find('@'); i != std::string::npos) s.replace(i, 1, d.path());
      return s;
    };
    if (c.link) fs::create_symlink(at(*c.link), entry);
    else ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
    const auto st = replace_file(entry, "[Desktop Entry]\n", 0644);
    if (c.written.empty()) {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error(), entry + " " + at(c.refused) + "; left as it is") << c.what;
      EXPECT_EQ(names_in(d / "elsewhere"), std::vector<std::string>{}) << c.what;
    } else {
      ASSERT_TRUE(st) << c.what << ": " << st.error();
      EXPECT_EQ(test::read_file(d / c.written), "[Desktop Entry]\n") << c.what;
    }
    struct stat after {};
    ASSERT_EQ(::lstat(entry.c_str(), &after), 0) << c.what;
    EXPECT_TRUE(c.link ? S_ISLNK(after.st_mode) : S_ISFIFO(after.st_mode)) << c.what;
    EXPECT_EQ(names_in(d / "apps"), std::vector<std::string>{"entry.desktop"}) << c.what;
  }
}

// A write removes the temporaries that a killed write of the same file left, and only those:
// one still held is another write's, and other programs' are theirs.
TEST(FileWrite, AWriteSweepsOnlyItsOwnTemporariesThatNoOneHolds) {
  test::TempDir d;
  const std::string file = d / "mimeapps.list";
  test::write_file(file, "old\n");
  test::write_file(d / "elsewhere", "kept\n");
  struct Case {
    const char* name;
    bool held, gone;
  };
  const Case cases[] = {
      {".mimeapps.list.wux-a1B2c3", false, true},   // a killed write's
      {".mimeapps.list.wux-d4E5f6", true, false},   // a write going on
      {"mimeapps.list.g7H8i9", false, false},       // the desktop's own writers' form
      {".other.list.wux-a1B2c3", false, false},     // another file's
      {".mimeapps.list.wux-a1B2c3d", false, false}, // not of the temporaries' form
  };
  std::vector<int> held;
  for (const auto& c : cases) {
    test::write_file(d / c.name, "partial");
    if (!c.held) continue;
    const int fd = ::open((d / c.name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    held.push_back(fd);
  }
  // A link of that form is no temporary of ours: neither it nor its target goes.
  fs::create_symlink(d / "elsewhere", d / ".mimeapps.list.wux-g7H8i9");
  ASSERT_TRUE(replace_file(file, "new\n", 0644));
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(d / c.name), c.gone) << c.name;
  EXPECT_TRUE(fs::is_symlink(d / ".mimeapps.list.wux-g7H8i9"));
  EXPECT_EQ(test::read_file(d / "elsewhere"), "kept\n");
  EXPECT_EQ(test::read_file(file), "new\n");
  for (int fd : held) ::close(fd);
}

// A write killed while it writes leaves its temporary; the next write of the file removes it.
// The kill follows the temporary's creation, so a round may still miss the write: rounds go
// on, bounded, until one lands.
TEST(FileWrite, ATemporaryOfAKilledWriteGoesWithTheNextWrite) {
  test::TempDir d;
  const std::string file = d / "mimeapps.list";
  const std::string big(8u << 20, '#');
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, d.path().c_str(), IN_CREATE), 0);
  const auto left = [&] {
    auto names = names_in(d.path());
    names.erase(std::remove(names.begin(), names.end(), "mimeapps.list"), names.end());
    return names;
  };
  bool landed = false;
  for (int round = 0; round < 100 && !landed; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)replace_file(file, big, 0644);
      ::_exit(0);
    }
    // The first file made in the folder is the write's temporary.
    pollfd p{watch, POLLIN, 0};
    const bool created = ::poll(&p, 1, 20000) == 1;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
    ASSERT_TRUE(created) << "no temporary was made";
    landed = !left().empty();
  }
  ::close(watch);
  ASSERT_TRUE(landed) << "no kill landed while the file was written";
  ASSERT_TRUE(replace_file(file, "[Default Applications]\n", 0644));
  EXPECT_EQ(left(), std::vector<std::string>{});
  EXPECT_EQ(test::read_file(file), "[Default Applications]\n");
}

}  // namespace
}  // namespace wux
