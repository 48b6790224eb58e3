// The scheme's default application in the user's mimeapps.list: merged into what the file
// holds, every other line kept, a choice of another application left alone.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/mimeapps.h"
#include "support/harness.h"

namespace wux {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using platform::mimeapps::merge_defaults;

constexpr const char* kOurs = "com.davrel.wuxagent.desktop";
// The types a table row gets when it names none. Rows that expect another application's value rely
// on this, since the check compares with the first entry.
const std::vector<std::string> kTypes = {"x-scheme-handler/davrel"};

// The first application GLib's key-file reader finds for `type` in the group of defaults: an
// empty text when the group has no such key, none when the reader refuses the whole file.
std::optional<std::string> glib_default(const std::string& text, const std::string& type) {
  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  std::optional<std::string> first;
  // A refused text leaves `first` without a value; only that path sets `error`, so only that path
  // frees it.
  if (g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
    // Set before the lookup, so that a readable file without the key gives an empty text and stays
    // distinct from a refused one.
    first = "";
    if (gchar** list = g_key_file_get_string_list(kf, "Default Applications", type.c_str(), nullptr, nullptr)) {
      // A key with an empty value can give a list whose first entry is null, which leaves the
      // empty text in place.
      if (list[0]) first = list[0];
      g_strfreev(list);
    }
  } else {
    g_error_free(error);
  }
  g_key_file_free(kf);
  return first;
}

// Each row gives the text before and the exact text after the merge, so a lost comment, blank line
// or line break fails the row. The rows with no other application's value are then read by GLib as
// well, as a check independent of the merge's own parsing.
TEST(Mimeapps, MergesTheDefaultIntoWhatTheFileHolds) {
  const std::string line = "x-scheme-handler/davrel=com.davrel.wuxagent.desktop;";
  const std::string ours = std::string(kOurs) + ";";
  // For rows with two schemes, where filling in one key and adding the other touch the same place
  // in the text.
  const std::vector<std::string> kTwo = {"x-scheme-handler/a", "x-scheme-handler/b"};
  struct Case {
    const char* what;
    std::string before;
    // The loop takes an empty text as the expectation that `changed` is false and the text comes
    // back as it was.
    std::string after;  // empty: unchanged
    std::string taken;  // the other application's value, left alone
    // The default lets the many rows about a single scheme leave this out.
    std::vector<std::string> types = kTypes;
  };
  const std::string others =
      "# my defaults\n"
      "[Added Associations]\n"
      "x-scheme-handler/davrel=other.desktop;\n"
      "\n"
      "[Default Applications]\n"
      "text/html=firefox.desktop;\n"
      "# browsers\n"
      "x-scheme-handler/https = firefox.desktop;\n"
      "\n"
      "# kept apart\n"
      "[Removed Associations]\n"
      "image/png=gimp.desktop;\n";
  // The match starts at the line break that ends the last key. One further is the start of the
  // blank line, so the new key is expected directly below the group's keys, and the blank line and
  // the comment stay with the next group.
  std::string others_after = others;
  others_after.insert(others_after.find("\n\n# kept apart") + 1, line + "\n");
  // The rows fix where a key goes: after the last key of the group, or right below its header when
  // it has none, even if a commented-out key follows. A missing group is appended after a blank
  // line. New lines take the file's own line breaks, and an empty value is filled in where it
  // stands, with the blanks around its equals sign kept. Keys match regardless of letter case.
  // What counts for another application's choice is the first entry of the list, and the last key
  // when the group appears twice.
  const Case cases[] = {
      {"a fresh file", "", "[Default Applications]\n" + line + "\n", ""},
      {"other groups, keys and comments", others, others_after, ""},
      {"no group, no final line break", "[Added Associations]\ntext/plain=gedit.desktop;",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n" + line + "\n", ""},
      {"a group with no key before the next", "[Default Applications]\n[Added Associations]\na/b=c.desktop;\n",
       "[Default Applications]\n" + line + "\n[Added Associations]\na/b=c.desktop;\n", ""},
      {"the group as the last line, no line break", "[Default Applications]", "[Default Applications]\n" + line + "\n",
       ""},
      {"Windows line breaks", "[Default Applications]\r\ntext/html=firefox.desktop;\r\n",
       "[Default Applications]\r\ntext/html=firefox.desktop;\r\n" + line + "\r\n", ""},
      {"Windows line breaks, no group", "[Added Associations]\r\ntext/plain=gedit.desktop;\r\n",
       "[Added Associations]\r\ntext/plain=gedit.desktop;\r\n\r\n[Default Applications]\r\n" + line + "\r\n", ""},
      {"Windows line breaks, no group, no final line break", "[Added Associations]\r\ntext/plain=gedit.desktop;",
       "[Added Associations]\r\ntext/plain=gedit.desktop;\r\n\r\n[Default Applications]\r\n" + line + "\r\n", ""},
      {"an empty list", "[Default Applications]\nx-scheme-handler/davrel=\nz/z=z.desktop;\n",
       "[Default Applications]\n" + line + "\nz/z=z.desktop;\n", ""},
      {"a list of separators only", "[Default Applications]\nx-scheme-handler/davrel = ; ;\n",
       "[Default Applications]\nx-scheme-handler/davrel = com.davrel.wuxagent.desktop;\n", ""},
      {"ours already", "[Default Applications]\n" + line + "\n", "", ""},
      {"ours first in a list", "[Default Applications]\nx-scheme-handler/davrel=com.davrel.wuxagent.desktop;b.desktop;\n",
       "", ""},
      {"ours without the final separator", "[Default Applications]\nx-scheme-handler/davrel=com.davrel.wuxagent.desktop\n",
       "", ""},
      {"another application's", "[Default Applications]\nx-scheme-handler/davrel=other.desktop;\n", "", "other.desktop;"},
      {"a list of others", "[Default Applications]\nx-scheme-handler/davrel=a.desktop;b.desktop;\n", "",
       "a.desktop;b.desktop;"},
      {"another first, ours after it",
       "[Default Applications]\nx-scheme-handler/davrel=a.desktop;com.davrel.wuxagent.desktop;\n", "",
       "a.desktop;com.davrel.wuxagent.desktop;"},
      {"another's, the key in other letter case", "[Default Applications]\nX-Scheme-Handler/Davrel = other.desktop\n", "",
       "other.desktop"},
      {"the group twice, its last key counting",
       "[Default Applications]\nx-scheme-handler/davrel=com.davrel.wuxagent.desktop;\n[Other]\n"
       "[Default Applications]\nx-scheme-handler/davrel=other.desktop;\n",
       "", "other.desktop;"},
      {"a key of that name in another group only", "[Added Associations]\nx-scheme-handler/davrel=other.desktop;\n",
       "[Added Associations]\nx-scheme-handler/davrel=other.desktop;\n\n[Default Applications]\n" + line + "\n", ""},
      {"a commented-out key", "[Default Applications]\n#x-scheme-handler/davrel=other.desktop;\n",
       "[Default Applications]\n" + line + "\n#x-scheme-handler/davrel=other.desktop;\n", ""},
      // Two schemes: a value filled in at the file's very end comes before the keys added after it.
      {"two schemes, the first's key last and empty, no final line break",
       "[Default Applications]\nx-scheme-handler/a=",
       "[Default Applications]\nx-scheme-handler/a=" + ours + "\nx-scheme-handler/b=" + ours + "\n", "", kTwo},
      {"two schemes, the first's key last and empty with blanks", "[Default Applications]\nx-scheme-handler/a = ",
       "[Default Applications]\nx-scheme-handler/a = " + ours + "\nx-scheme-handler/b=" + ours + "\n", "", kTwo},
      {"two schemes, the first's key last and empty, Windows line breaks",
       "[Default Applications]\r\nx-scheme-handler/a=",
       "[Default Applications]\r\nx-scheme-handler/a=" + ours + "\r\nx-scheme-handler/b=" + ours + "\r\n", "", kTwo},
      {"two schemes, the second's key last and empty", "[Default Applications]\nx-scheme-handler/b=",
       "[Default Applications]\nx-scheme-handler/b=" + ours + "\nx-scheme-handler/a=" + ours + "\n", "", kTwo},
      {"two schemes, the first's key empty before another key, no final line break",
       "[Default Applications]\nx-scheme-handler/a=\ntext/html=firefox.desktop;",
       "[Default Applications]\nx-scheme-handler/a=" + ours + "\ntext/html=firefox.desktop;\nx-scheme-handler/b=" +
           ours + "\n",
       "", kTwo},
      {"two schemes, both keys empty, no final line break",
       "[Default Applications]\nx-scheme-handler/a=\nx-scheme-handler/b=",
       "[Default Applications]\nx-scheme-handler/a=" + ours + "\nx-scheme-handler/b=" + ours, "", kTwo},
      {"two schemes, neither there, no final line break", "[Default Applications]\ntext/html=firefox.desktop;",
       "[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/a=" + ours + "\nx-scheme-handler/b=" +
           ours + "\n",
       "", kTwo},
  };
  for (const auto& c : cases) {
    const auto m = merge_defaults(c.before, c.types, kOurs);
    EXPECT_EQ(m.changed, !c.after.empty()) << c.what;
    EXPECT_EQ(m.text, c.after.empty() ? c.before : c.after) << c.what;
    if (c.taken.empty()) {
      EXPECT_TRUE(m.taken.empty()) << c.what;
      // What the desktop's openers read: a file GLib's reader took before it still takes,
      // and it finds ours first for each type.
      if (c.before.empty() || glib_default(c.before, c.types[0])) {
        // The condition asks only whether GLib accepted the earlier text: an optional that holds
        // an empty text is still true. A file it refused before the merge is not held against the
        // merge.
        for (const auto& type : c.types)
          EXPECT_EQ(glib_default(m.text, type), std::optional<std::string>(kOurs)) << c.what << ": " << type;
      }
    } else {
      // Fatal, because the lines below index the first entry.
      ASSERT_EQ(m.taken.size(), 1u) << c.what;
      EXPECT_EQ(m.taken[0].first, kTypes[0]) << c.what;
      EXPECT_EQ(m.taken[0].second, c.taken) << c.what;
    }
  }
}

TEST(Mimeapps, EachSchemeOnItsOwn) {
  // The choice already made for the second scheme blocks only that one. The first and third are
  // added after the existing key, in the order they were asked for.
  const auto m = merge_defaults("[Default Applications]\nx-scheme-handler/b=other.desktop;\n",
                                {"x-scheme-handler/a", "x-scheme-handler/b", "x-scheme-handler/c"}, kOurs);
  EXPECT_EQ(m.text,
            "[Default Applications]\nx-scheme-handler/b=other.desktop;\n"
            "x-scheme-handler/a=com.davrel.wuxagent.desktop;\nx-scheme-handler/c=com.davrel.wuxagent.desktop;\n");
  ASSERT_EQ(m.taken.size(), 1u);
  EXPECT_EQ(m.taken[0].first, "x-scheme-handler/b");
}

TEST(Mimeapps, TheFileIsWrittenOnlyWhenItChanges) {
  using platform::mimeapps::set_defaults;
  test::TempDir d;
  // A configuration folder that does not exist yet.
  const std::string config = d / "config";
  // The call makes the missing folder itself, then the file with the group's header and the one
  // key.
  auto r = set_defaults(config, kTypes, kOurs);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->written);
  EXPECT_EQ(r->file, config + "/mimeapps.list");
  EXPECT_EQ(test::read_file(r->file), "[Default Applications]\nx-scheme-handler/davrel=com.davrel.wuxagent.desktop;\n");
  // Ours already: the file is not replaced.
  struct stat before {}, after {};
  // The inode number is the witness here: a file replaced by a new one would show another number,
  // even with the same text.
  ASSERT_EQ(::stat(r->file.c_str(), &before), 0);
  r = set_defaults(config, kTypes, kOurs);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->written);
  ASSERT_EQ(::stat(r->file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Another application's: the file is not replaced either.
  test::write_file(r->file, "[Default Applications]\nx-scheme-handler/davrel=other.desktop;\n");
  // Taken again after the test's own write, so that only what `set_defaults` does can make a
  // difference.
  ASSERT_EQ(::stat(r->file.c_str(), &before), 0);
  r = set_defaults(config, kTypes, kOurs);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->written);
  // The other application's value is reported to the caller although nothing was written.
  ASSERT_EQ(r->taken.size(), 1u);
  ASSERT_EQ(::stat(r->file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Nothing but the file is left in the folder, and the file keeps its mode.
  fs::remove(r->file);
  // A file without the group forces a real write, so the mode is checked on a changed file and not
  // on one left alone. `r` still holds the earlier outcome and serves only for its path.
  test::write_file(r->file, "[Added Associations]\n");
  ::chmod(r->file.c_str(), 0600);
  ASSERT_TRUE(set_defaults(config, kTypes, kOurs));
  ASSERT_EQ(::stat(r->file.c_str(), &after), 0);
  // The mask drops the file type and keeps the permission bits; a new file would have 0644.
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  std::vector<std::string> names;
  // A temporary left behind by any of the writes above would show up here as a second name.
  for (const auto& e : fs::directory_iterator(config)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"mimeapps.list"});
}

// set_defaults on a thread of its own: a call held in open() by a FIFO fails the test after
// a bound instead of holding the suite, and a writer at the FIFO's other end then lets it go.
Result<platform::mimeapps::Outcome> set_defaults_within_bound(const std::string& config) {
  // The thread shares ownership of the promise, so the promise lives until `set_value` has
  // returned, whatever this function does meanwhile.
  auto done = std::make_shared<std::promise<Result<platform::mimeapps::Outcome>>>();
  auto answer = done->get_future();
  // The folder's path is captured by value, so the thread does not depend on the caller's string.
  std::thread call([config, done] { done->set_value(platform::mimeapps::set_defaults(config, kTypes, kOurs)); });
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "set_defaults is held by what is at " << config << "/mimeapps.list";
    // Opening a FIFO for writing without blocking succeeds only while a reader is there, and a
    // reader held in `open()` counts as one. Its call then returns, and closing this end lets it
    // read the end of the file. With no reader the open fails at once, so the test is not held
    // here in turn.
    const int fd = ::open((config + "/mimeapps.list").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // Joined on both paths, since destroying a thread that was not joined ends the whole program. A
  // call released late still delivers its result to the line below.
  call.join();
  return answer.get();
}

// What cannot be read as the list is left as it is, at once, and said by its kind.
TEST(Mimeapps, WhatIsNoReadableListIsLeftAsItIs) {
  test::TempDir d;
  // Lies outside the folders of the cases and serves as the target of the link to a FIFO.
  const std::string fifo = d / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the bound: 4 × 1,048,576 + 1 = 4194305, the number that the last row expects in
  // the message.
  const std::size_t over = (4u << 20) + 1;
  struct Case {
    const char* what;
    // A fatal assertion inside such a function leaves only that function, not the test. The
    // `lstat` check after the call is what stops the test if nothing was made.
    std::function<void(const std::string&)> make;
    std::string is;       // what the refusal says after the file's path
    // Such a row succeeds and carries its message in `unread`; the others fail and carry it as the
    // error.
    bool unread = false;  // left unread, which is no failure
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "is a FIFO, not a regular file"},
      {"a link to a FIFO", [&](const std::string& at) { fs::create_symlink(fifo, at); },
       "is a link to " + fifo + ", which is a FIFO, not a regular file"},
      {"a link to a device", [](const std::string& at) { fs::create_symlink("/dev/null", at); },
       "is a link to /dev/null, which is a character device, not a regular file"},
      {"a socket", test::make_socket_file, "is a socket, not a regular file"},
      {"a folder", [](const std::string& at) { fs::create_directory(at); }, "is a folder, not a regular file"},
      {"a file over the read bound", [&](const std::string& at) { test::write_file(at, std::string(over, '#')); },
       "is a regular file of 4194305 bytes, more than the 4 MiB that is read", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The cases share one temporary folder, so each gets a numbered folder of its own: `config1`,
    // `config2` and so on.
    const std::string config = d / ("config" + std::to_string(++n));
    fs::create_directory(config);
    const std::string file = config + "/mimeapps.list";
    c.make(file);
    struct stat before {}, after {};
    // `lstat` looks at the entry itself, so for the rows with links the link is compared and not
    // what it points to.
    ASSERT_EQ(::lstat(file.c_str(), &before), 0) << c.what;
    // Goes through the bounded call because a plain `open()` of a FIFO for reading waits until a
    // writer comes.
    const auto r = set_defaults_within_bound(config);
    if (c.unread) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_FALSE(r->written) << c.what;
      EXPECT_EQ(r->unread, file + " " + c.is + "; left as it is") << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), file + " " + c.is + "; left as it is") << c.what;
    }
    ASSERT_EQ(::lstat(file.c_str(), &after), 0) << c.what;
    // Together with the mode, which includes the file type, this shows that the entry was neither
    // replaced nor altered.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    // Also proves that no temporary was left beside the entry.
    EXPECT_EQ(names_in(config), std::vector<std::string>{"mimeapps.list"}) << c.what;
  }
}

// A link at the list (a folder of dotfiles) is written through, never over: its target is
// changed, or made when its folder is there, and the links stay as they were.
TEST(Mimeapps, ALinkIsWrittenThroughNeverOver) {
  // The key's line alone, without the group's header, so that it can be appended both to an
  // existing text and to a bare header.
  const std::string ours = "x-scheme-handler/davrel=com.davrel.wuxagent.desktop;\n";
  const std::string firefox = "[Default Applications]\ntext/html=firefox.desktop;\n";
  struct Case {
    const char* what;
    // A relative link counts from its own folder: `../dotfiles/mimeapps.list` in `config` leads to
    // `dotfiles` beside it. A link that holds just `mimeapps.list` therefore points to itself.
    std::vector<std::pair<std::string, std::string>> links;  // a link's place, what it holds ("@": the temp folder)
    std::optional<std::string> before;                       // the target's text; none: not there
    // Empty in the refused rows, where no file may appear.
    std::string target;   // where the list is written
    std::string refused;  // what the refusal says after the list's path; empty: written
  };
  const Case cases[] = {
      {"to a file elsewhere", {{"config/mimeapps.list", "@/dotfiles/mimeapps.list"}}, firefox,
       "dotfiles/mimeapps.list", ""},
      {"to a file not there yet", {{"config/mimeapps.list", "@/dotfiles/mimeapps.list"}}, std::nullopt,
       "dotfiles/mimeapps.list", ""},
      {"relative, to a file not there yet", {{"config/mimeapps.list", "../dotfiles/mimeapps.list"}}, std::nullopt,
       "dotfiles/mimeapps.list", ""},
      {"a chain of relative links",
       {{"config/mimeapps.list", "../links/list"}, {"links/list", "../dotfiles/mimeapps.list"}}, firefox,
       "dotfiles/mimeapps.list", ""},
      {"to a folder not there", {{"config/mimeapps.list", "@/gone/mimeapps.list"}}, std::nullopt, "",
       "is a link to @/gone/mimeapps.list, whose folder is not there"},
      {"to itself", {{"config/mimeapps.list", "mimeapps.list"}}, std::nullopt, "", "is a chain of more than 40 links"},
  };
  // Links to an absolute path need the temporary folder's name, which is known only at run time.
  // The first `@` is replaced by it, and a text without one stays as it is.
  const auto at = [](const test::TempDir& d, std::string s) {
    if (const auto i = s.find('@'); i != std::string::npos) s.replace(i, 1, d.path());
    return s;
  };
  for (const auto& c : cases) {
    test::TempDir d;
    // All three folders are made for each row, needed or not, so that the refused rows can compare
    // with one fixed list of names.
    for (const char* dir : {"config", "dotfiles", "links"}) fs::create_directory(d / dir);
    // The link's text goes in as it is and need not lead anywhere yet, which allows targets that
    // do not exist and links made in any order.
    for (const auto& [place, to] : c.links) fs::create_symlink(at(d, to), d / place);
    const std::string target = c.target.empty() ? std::string() : d / c.target;
    if (c.before) {
      // The target gets a mode different from that of a new file, so the check further down can
      // tell whether it was kept.
      test::write_file(target, *c.before);
      ::chmod(target.c_str(), 0600);
    }
    const auto r = set_defaults_within_bound(d / "config");
    if (c.refused.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      // The outcome names the file at the end of the chain, not the link in the configuration
      // folder.
      EXPECT_EQ(r->file, target) << c.what;
      // An existing target keeps its text and gains one line at the end. A target that was not
      // there holds the header and that line, as if the list were fresh.
      EXPECT_EQ(test::read_file(target), c.before.value_or("[Default Applications]\n") + ours) << c.what;
      struct stat st {};
      // `lstat` again, so a target that had itself become a link would not pass as a regular file.
      ASSERT_EQ(::lstat(target.c_str(), &st), 0) << c.what;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
      // 0600 is kept from the target that was there; a target made by the call gets 0644.
      EXPECT_EQ(st.st_mode & 07777, c.before ? 0600u : 0644u) << c.what;
      // Looks in the target's folder, where a leftover temporary of the write would show.
      EXPECT_EQ(names_in(fs::path(target).parent_path()), std::vector<std::string>{"mimeapps.list"}) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      // The message shows the link's target in full, so the expected text has its `@` replaced as
      // well.
      EXPECT_EQ(r.error(), d / "config/mimeapps.list " + at(d, c.refused) + "; left as it is") << c.what;
      // Nothing was made: no target, no folder.
      EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"config", "dotfiles", "links"})) << c.what;
      EXPECT_EQ(names_in(d / "dotfiles"), std::vector<std::string>{}) << c.what;
    }
    for (const auto& [place, to] : c.links) {
      // With an error code the read does not throw. If the link had been replaced by a regular
      // file, the path would come back empty and the comparison would fail, naming the case and
      // the link.
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(d / place, ec).string(), at(d, to)) << c.what << ": " << place;
    }
    // Holds for written and refused rows alike: the configuration folder contains the link and
    // nothing else.
    EXPECT_EQ(names_in(d / "config"), std::vector<std::string>{"mimeapps.list"}) << c.what;
  }
}

}  // namespace
}  // namespace wux
