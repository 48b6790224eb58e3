/*
 * Checks name patterns, entry names and the rewriting of regex classes as plain functions, without
 * touching the disk. A pattern is compiled first, which gives either a matcher or an error naming
 * a position, and the matcher is then held against the whole name. The rewriting turns Perl
 * classes into Unicode ones and must leave literal parts as they are.
 */
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "src/agent_tools.h"

namespace wux::agent_tools {
namespace {

// Positions count characters, not bytes: after two two-byte letters the bracket stands at byte 4
// but is reported at 2. A "]" right after "[" or "[!" is a member of the set, so "[]" is still
// unclosed.
TEST(Glob, SyntaxErrorsNameThePosition) {
  struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"[a", "Pattern syntax error near position 0: invalid range pattern"},
      {"ab[", "Pattern syntax error near position 2: invalid range pattern"},
      {"[]", "Pattern syntax error near position 0: invalid range pattern"},
      {"[!]", "Pattern syntax error near position 0: invalid range pattern"},
      {"\xC3\xA9\xC3\xA9[x", "Pattern syntax error near position 2: invalid range pattern"},
      {"***", "Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`"},
      {"a**", "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
      {"**a", "Pattern syntax error near position 2: recursive wildcards must form a single path component"},
      {"x/**y", "Pattern syntax error near position 4: recursive wildcards must form a single path component"},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    ASSERT_FALSE(g) << c.pattern;
    EXPECT_EQ(g.error(), c.error) << c.pattern;
  }
}

TEST(Glob, MatchesWholeNamesCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", ".hidden.txt", true},  // no literal leading dot needed
      {"*.txt", "a.txt.bak", false},
      {"*.TXT", "a.txt", false},
      {"?", "\xC3\xA9", true},  // one character, not one byte
      {"??", "\xC3\xA9", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"{a,b}", "{a,b}", true},  // braces are plain characters
      {"{a,b}", "a", false},
      {"**/*.rs", "main.rs", true},
      {"src/*.rs", "main.rs", false},
      {"**", "anything", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"*", "/", true},  // wildcards match a separator
      {"a*b", "a/b", true},
      {"a?b", "a/b", true},
      {"**/b", "x/y/b", true},
      {"**/b", "xb", false},
      {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern << ": " << g.error();
    // The last row has many stars and no final b in the name; a matcher that tried every split of
    // the letters would take far too long.
    EXPECT_EQ(g->matches(c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

// Trailing slashes and a final "." are skipped. A path that ends in ".." or is only "/" has no
// last name and is returned whole.
TEST(Glob, EntryNameIsTheLastComponentOrTheWholePath) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"a/b", "b"}, {"a/b/", "b"}, {"b", "b"}, {"a/.", "a"}, {".", "."}, {"..", ".."},
      {"x/..", "x/.."}, {"/", "/"}, {"/tmp//", "tmp"}, {"./a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_name(c.path), c.name) << c.path;
}

TEST(UnicodeClasses, RewritesPerlClassesOutsideLiterals) {
  EXPECT_EQ(unicode_classes(R"(\d+)"), R"(\p{Nd}+)");
  EXPECT_EQ(unicode_classes(R"([\d.])"), R"([\p{Nd}.])");
  EXPECT_EQ(unicode_classes(R"(\\d)"), R"(\\d)");  // an escaped backslash, then d
  EXPECT_EQ(unicode_classes(R"(\Q\d\E\d)"), R"(\Q\d\E\p{Nd})");
  EXPECT_EQ(unicode_classes(R"(\p{Greek}\x{41})"), R"(\p{Greek}\x{41})");
  EXPECT_NE(unicode_classes(R"(\w)").find(R"(\p{L})"), std::string::npos);
  EXPECT_EQ(unicode_classes(R"([[:alpha:]\d])"), R"([[:alpha:]\p{Nd}])");
  // A "]" in first place is literal, so the set is still open at \d, which therefore becomes a
  // bare property without brackets of its own.
  EXPECT_EQ(unicode_classes(R"([]\d])"), R"([]\p{Nd}])");
}

}  // namespace
}  // namespace wux::agent_tools
