// The scheme's default application in the user's mimeapps.list: merged into what the file
// holds, every other line kept, a choice of another application left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/mimeapps.h"
#include "support/harness.h"

namespace wux {
namespace {

namespace fs = std::filesystem;
using platform::mimeapps::merge_defaults;

constexpr const char* kOurs = "com.davrel.wuxagent.desktop";
const std::vector<std::string> kTypes = {"x-scheme-handler/davrel"};

TEST(Mimeapps, MergesTheDefaultIntoWhatTheFileHolds) {
  const std::string line = "x-scheme-handler/davrel=com.davrel.wuxagent.desktop;";
  struct Case {
    const char* what;
    std::string before;
    std::string after;  // empty: unchanged
    std::string taken;  // the other application's value, left alone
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
  std::string others_after = others;
  others_after.insert(others_after.find("\n\n# kept apart") + 1, line + "\n");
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
  };
  for (const auto& c : cases) {
    const auto m = merge_defaults(c.before, kTypes, kOurs);
    EXPECT_EQ(m.changed, !c.after.empty()) << c.what;
    EXPECT_EQ(m.text, c.after.empty() ? c.before : c.after) << c.what;
    if (c.taken.empty()) {
      EXPECT_TRUE(m.taken.empty()) << c.what;
    } else {
      ASSERT_EQ(m.taken.size(), 1u) << c.what;
      EXPECT_EQ(m.taken[0].first, kTypes[0]) << c.what;
      EXPECT_EQ(m.taken[0].second, c.taken) << c.what;
    }
  }
}

TEST(Mimeapps, EachSchemeOnItsOwn) {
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
  auto r = set_defaults(config, kTypes, kOurs);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->written);
  EXPECT_EQ(r->file, config + "/mimeapps.list");
  EXPECT_EQ(test::read_file(r->file), "[Default Applications]\nx-scheme-handler/davrel=com.davrel.wuxagent.desktop;\n");
  // Ours already: the file is not replaced.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(r->file.c_str(), &before), 0);
  r = set_defaults(config, kTypes, kOurs);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->written);
  ASSERT_EQ(::stat(r->file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Another application's: the file is not replaced either.
  test::write_file(r->file, "[Default Applications]\nx-scheme-handler/davrel=other.desktop;\n");
  ASSERT_EQ(::stat(r->file.c_str(), &before), 0);
  r = set_defaults(config, kTypes, kOurs);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->written);
  ASSERT_EQ(r->taken.size(), 1u);
  ASSERT_EQ(::stat(r->file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Nothing but the file is left in the folder, and the file keeps its mode.
  fs::remove(r->file);
  test::write_file(r->file, "[Added Associations]\n");
  ::chmod(r->file.c_str(), 0600);
  ASSERT_TRUE(set_defaults(config, kTypes, kOurs));
  ASSERT_EQ(::stat(r->file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(config)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"mimeapps.list"});
}

TEST(Mimeapps, ALinkedFileIsChangedWhereItIs) {
  using platform::mimeapps::set_defaults;
  test::TempDir d;
  fs::create_directories(d / "dotfiles");
  fs::create_directories(d / "config");
  test::write_file(d / "dotfiles/mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop;\n");
  fs::create_symlink(d / "dotfiles/mimeapps.list", d / "config/mimeapps.list");
  auto r = set_defaults(d / "config", kTypes, kOurs);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_symlink(d / "config/mimeapps.list"));
  EXPECT_EQ(test::read_file(d / "dotfiles/mimeapps.list"),
            "[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/davrel=com.davrel.wuxagent.desktop;\n");
}

TEST(Mimeapps, AFileThatCannotBeReadIsNeverReplaced) {
  using platform::mimeapps::set_defaults;
  test::TempDir d;
  fs::create_directories(d / "mimeapps.list");
  auto r = set_defaults(d.path(), kTypes, kOurs);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot read " + (d / "mimeapps.list")), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(d / "mimeapps.list"));
}

}  // namespace
}  // namespace wux
