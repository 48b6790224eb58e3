#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "src/agent_tools.h"
#include "support/harness.h"

namespace wux::agent_tools {
namespace {

using test::TempDir;
using test::write_file;

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t pos = 0;
  for (;;) {
    auto nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string grep(const std::string& pattern, const std::string& path, std::optional<std::string> include = {},
                 bool ci = false) {
  auto r = grep_files(pattern, path, include, ci);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : "";
}

TEST(Grep, HitLinesCarryPathLineNumberAndText) {
  TempDir d;
  write_file(d / "a.txt", "alpha\nneedle one\n\nneedle two");
  EXPECT_EQ(grep("needle", d.path()), d.path() + "/a.txt:2:needle one\n" + d.path() + "/a.txt:4:needle two");
  // A root that ends in "/" gets no second one.
  EXPECT_EQ(grep("one", d.path() + "/"), d.path() + "/a.txt:2:needle one");
  // Nothing found, a missing root and an empty root all give the empty reply.
  EXPECT_EQ(grep("absent", d.path()), "");
  EXPECT_EQ(grep("x", d / "missing"), "");
  EXPECT_EQ(grep("x", ""), "");
}

TEST(Grep, FileRootsLinksAndIncludes) {
  TempDir d;
  write_file(d / "dir/x.txt", "hit\n");
  write_file(d / "dir/y.md", "hit\n");
  ASSERT_EQ(::symlink((d / "dir/x.txt").c_str(), (d / "dir/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink((d / "dir").c_str(), (d / "dirlink").c_str()), 0);

  // A file root is searched alone, and the include is tested against its name.
  EXPECT_EQ(grep("hit", d / "dir/x.txt"), d / "dir/x.txt" + ":1:hit");
  EXPECT_EQ(grep("hit", d / "dir/x.txt", "*.md"), "");
  // A link to a file as root searches nothing; a link to a folder is walked; links
  // below the root are passed over.
  EXPECT_EQ(grep("hit", d / "dir/link.txt"), "");
  auto through = lines_of(grep("hit", d / "dirlink", "*.txt"));
  EXPECT_EQ(through, std::vector<std::string>{d / "dirlink/x.txt" + ":1:hit"});

  // The include is case-sensitive even when the pattern is not; empty matches nothing;
  // a leading "**/" changes nothing; any other slash matches no name.
  EXPECT_EQ(grep("HIT", d / "dir", "*.txt", true), d / "dir/x.txt" + ":1:hit");
  EXPECT_EQ(grep("hit", d / "dir", "*.TXT", true), "");
  EXPECT_EQ(grep("hit", d / "dir", ""), "");
  EXPECT_EQ(grep("hit", d / "dir", "**/*.md"), d / "dir/y.md" + ":1:hit");
  EXPECT_EQ(grep("hit", d / "dir", "dir/*.md"), "");
}

TEST(Grep, InvalidPatternsAndGlobs) {
  TempDir d;
  struct Case {
    const char* pattern;
    std::optional<std::string> include;
    std::string expect_in;
  } cases[] = {
      {"(abc", std::nullopt, "error: unclosed group"},
      {"(a)\\1", std::nullopt, "error: backreferences are not supported"},
      {"a(?=b)", std::nullopt, "error: look-around, including look-ahead and look-behind, is not supported"},
      {"a(?<!b)", std::nullopt, "error: look-around, including look-ahead and look-behind, is not supported"},
      {"(abc", std::string("[x"), "error: unclosed group"},  // the pattern's fault wins
  };
  for (const auto& c : cases) {
    auto r = grep_files(c.pattern, d.path(), c.include, false);
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_TRUE(r.error().starts_with("Invalid pattern: regex parse error:\n")) << r.error();
    EXPECT_NE(r.error().find(c.expect_in), std::string::npos) << r.error();
  }
  auto carets = grep_files("ab(?=c)", d.path(), std::nullopt, false);
  EXPECT_EQ(carets.error(),
            "Invalid pattern: regex parse error:\n    ab(?=c)\n      ^^^\nerror: look-around, including look-ahead "
            "and look-behind, is not supported");
  auto g = grep_files("a", d.path(), std::string("[x"), false);
  EXPECT_EQ(g.error(), "Invalid glob: Pattern syntax error near position 0: invalid range pattern");
  auto big = grep_files("((a{100}){100}){100}", d.path(), std::nullopt, false);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("Invalid pattern: ")) << big.error();
}

TEST(Grep, LinesAreMatchedOneByOne) {
  TempDir d;
  struct Case {
    const char* name;
    std::string content;
    const char* pattern;
    std::vector<std::string> hits;  // "line:text"
  } cases[] = {
      {"crlf", "foo\r\nbar\r\n", "foo$", {"1:foo"}},
      {"lone-cr", "foo\rbar\r", "bar", {"1:foo\rbar\r"}},
      {"no-span", "a\nb\n", "a\\sb", {}},
      {"anchors", "x\nab\nb\n", "^b", {"3:b"}},
      {"text-anchor", "abc\nabc\n", "\\Aabc", {"1:abc", "2:abc"}},
      {"inline-flag", "FOO\nfoo\n", "(?i)foo", {"1:FOO", "2:foo"}},
      {"empty-lines", "\n\nx\n", "^$", {"1:", "2:"}},
      {"no-last-line", "x\n", "^$", {}},
      {"bom", "\xEF\xBB\xBFword\nword\n", "^word", {"2:word"}},
      {"unicode-digit", "abc\n\xD9\xA3\n", "\\d", {"2:\xD9\xA3"}},
      {"unicode-word", "\xC3\xA9t\xC3\xA9\n", "^\\w+$", {"1:\xC3\xA9t\xC3\xA9"}},
      {"unicode-space", "a\xE3\x80\x80" "b\n", "a\\sb", {"1:a\xE3\x80\x80" "b"}},
      {"nul-late", std::string(9000, 'x') + std::string("\0", 1) + "\nneedle\n", "needle", {"2:needle"}},
  };
  for (const auto& c : cases) {
    write_file(d / c.name, c.content);
    auto out = lines_of(grep(c.pattern, d / c.name));
    std::vector<std::string> want;
    for (const auto& h : c.hits) want.push_back(d / c.name + ":" + h);
    EXPECT_EQ(out, want) << c.name;
  }
}

// The dialect's Unicode features, whichever engine serves them.
TEST(Grep, UnicodeDialect) {
  TempDir d;
  struct Case {
    const char* pattern;
    std::string line;
    bool hit;
    bool ci = false;
  } cases[] = {
      {R"(\bМосква\b)", "Столица — Москва.", true},
      {R"(\bМосква\b)", "Москвавед", false},
      {R"(\bété\b)", "l'été est chaud", true},
      {R"(\bété\b)", "étés", false},
      {R"(\Bté)", "été", true},
      {R"(\Bét)", "été", false},
      {R"(\bÉTÉ\b)", "un été", true, true},
      {R"(\bfoo\b)", "a foo b", true},
      {R"((?x) a b c  # letters)", "xabcx", true},
      {R"((?x) a\ b)", "a b", true},
      {R"((?<year>\d{4})-(?P<month>\d{2}))", "on 2024-05-01", true},
      {R"(^(?<w>\w+)$)", "naïve", true},
      {"[a-z&&[^l]]", "l", false},
      {"[a-z&&[^l]]", "k", true},
      {R"([\p{L}--[a-z]]+$)", "ÉTÉ", true},
      {R"(^[\p{L}--[a-z]]+$)", "été", false},
      {"[[:digit:]x]", "7", true},
      {"a{1001}", std::string(1001, 'a'), true},
      {"^a{1001}$", std::string(1000, 'a'), false},
      {R"(\ba{1001})", std::string(1002, 'a'), true},
      {R"(\bx\s+y\b)", "x\v\u0085y", true},  // White_Space, vertical tab and NEL included
      {R"(\bx.y)", "x\ry", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string f = d / ("f" + std::to_string(n++));
    write_file(f, c.line + "\n");
    auto r = grep_files(c.pattern, f, std::nullopt, c.ci);
    ASSERT_TRUE(r) << c.pattern << ": " << r.error();
    EXPECT_EQ(!r->empty(), c.hit) << c.pattern << " on " << c.line;
  }
  // Faults keep their form whichever engine reports them.
  struct Fault {
    const char* pattern;
    std::string error;
  } faults[] = {
      {R"(\b(?=x))", "regex parse error:\n    \\b(?=x)\n      ^^^\nerror: look-around, including look-ahead and "
                      "look-behind, is not supported"},
      {R"(\b(a)\1)", "regex parse error:\n    \\b(a)\\1\n         ^^\nerror: backreferences are not supported"},
      {R"(\b(abc)", "error: unclosed group"},
      {"[a-z&&[^l]", "error: unclosed character class"},
      {"a{10000000}", "Compiled regex exceeds size limit of 8388608 bytes."},
      {R"(\b(a{1000}){1000})", "Compiled regex exceeds size limit of 8388608 bytes."},
  };
  for (const auto& c : faults) {
    auto r = grep_files(c.pattern, d.path(), std::nullopt, false);
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_TRUE(r.error().starts_with("Invalid pattern: ")) << r.error();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.pattern << "\n" << r.error();
  }
}

TEST(Grep, CaseInsensitiveFollowsUnicode) {
  TempDir d;
  write_file(d / "f", "\xC3\x89T\xC3\x89\n");  // ÉTÉ
  EXPECT_EQ(grep("\xC3\xA9t\xC3\xA9", d / "f", std::nullopt, true), d / "f" + ":1:\xC3\x89T\xC3\x89");
  EXPECT_EQ(grep("\xC3\xA9t\xC3\xA9", d / "f"), "");
}

TEST(Grep, LongLinesAreCutAfter500Characters) {
  TempDir d;
  const std::string e = "\xC3\xA9";
  std::string l500, l501;
  for (int i = 0; i < 500; ++i) l500 += e;
  l501 = l500 + "z";
  write_file(d / "a", l500 + "\n");
  write_file(d / "b", l501 + "\n");
  EXPECT_EQ(grep(e, d / "a"), d / "a" + ":1:" + l500);
  EXPECT_EQ(grep(e, d / "b"), d / "b" + ":1:" + l500 + "\xE2\x80\xA6");
}

TEST(Grep, OtherEncodingsAreDecoded) {
  TempDir d;
  // UTF-16 with a mark: NUL bytes near the start.
  std::string u16 = "\xFF\xFE";
  for (char c : std::string("first\nsecond needle\n")) u16 += std::string{c, '\0'};
  write_file(d / "u16.txt", u16);
  EXPECT_EQ(grep("needle", d / "u16.txt"), d / "u16.txt" + ":2:second needle");
  // A legacy single-byte text is decoded; the hit line is UTF-8.
  write_file(d / "latin.txt", "le caf\xE9 est chaud et le th\xE9 est froid, mais le caf\xE9 reste bon\n");
  auto hit = grep("chaud", d / "latin.txt");
  EXPECT_TRUE(hit.starts_with(d / "latin.txt" + ":1:le caf")) << hit;
  EXPECT_NE(hit.find("chaud"), std::string::npos);
  EXPECT_EQ(hit.find('\xE9'), std::string::npos);  // no raw legacy byte
}

TEST(Grep, SizeLimitAndSpecialFiles) {
  TempDir d;
  std::string exact(10485760, 'a');
  exact.replace(0, 6, "needle");
  exact[6] = '\n';
  write_file(d / "exact", exact);
  write_file(d / "over", exact + "a");
  write_file(d / "empty", "");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  auto out = lines_of(grep("needle|^$", d.path()));
  EXPECT_EQ(out, std::vector<std::string>{d / "exact" + ":1:needle"});
}

TEST(Grep, StopsAtTheHundredthHit) {
  TempDir d;
  std::string many;
  for (int i = 1; i <= 150; ++i) many += "hit " + std::to_string(i) + "\n";
  write_file(d / "a", many);
  write_file(d / "b", many);
  auto out = lines_of(grep("hit", d.path()));
  ASSERT_EQ(out.size(), 100u);
  EXPECT_TRUE(out.back().ends_with(":100:hit 100"));
}

TEST(Walk, PreOrderWithFolderContentsTogether) {
  TempDir d;
  for (const char* f : {"a/x", "a/sub/y", "b", "c/z", ".hidden/w"}) write_file(d / f, "");
  std::vector<std::string> seen;
  walk(d.path(), static_cast<std::size_t>(-1), [&](const WalkEntry& e) {
    seen.push_back(e.path);
    return true;
  });
  ASSERT_EQ(seen.front(), d.path());
  EXPECT_EQ(seen.size(), 10u);
  // Every folder's subtree is one contiguous run right after the folder.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::string prefix = seen[i] + "/";
    std::size_t j = i + 1;
    while (j < seen.size() && seen[j].starts_with(prefix)) ++j;
    for (std::size_t k = j; k < seen.size(); ++k) EXPECT_FALSE(seen[k].starts_with(prefix)) << seen[k];
  }
}

TEST(GlobFiles, NamesDepthCapAndOrder) {
  TempDir d;
  std::string deep = d.path();
  for (int i = 1; i <= 12; ++i) deep += "/d" + std::to_string(i);
  ASSERT_EQ(::system(("mkdir -p '" + deep + "'").c_str()), 0);
  auto out = lines_of(*glob_files("d*", d.path()));
  ASSERT_EQ(out.size(), 10u);  // levels 1..10; d11 and d12 are deeper
  EXPECT_TRUE(out.back().ends_with("/d10"));

  // The root is the first candidate; "." is tested under the name ".".
  auto all = lines_of(*glob_files("*", d.path()));
  EXPECT_EQ(all.front(), d.path());
  EXPECT_EQ(all.size(), 11u);
  EXPECT_EQ(*glob_files("D*", d.path()), "");
  EXPECT_EQ(*glob_files("", d.path()), "");
  EXPECT_EQ(*glob_files("*", d / "nope"), "");
  EXPECT_EQ(glob_files("[", d.path()).error(),
            "Invalid pattern: Pattern syntax error near position 0: invalid range pattern");

  TempDir w;
  for (int i = 0; i < 150; ++i) write_file(w / ("f" + std::to_string(i)), "");
  ::symlink(w.path().c_str(), (w / "loop").c_str());
  EXPECT_EQ(lines_of(*glob_files("*", w.path())).size(), 100u);
  EXPECT_EQ(*glob_files("loop", w.path()), w / "loop");  // listed, not entered
}

TEST(GlobFiles, DotRootAndInvalidNames) {
  TempDir d;
  write_file(d / "bad\xFFname", "");
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir(d.path().c_str()), 0);
  auto dot = *glob_files("*", ".");
  auto bad = *glob_files("bad*", ".");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(lines_of(dot).front(), ".");
  EXPECT_EQ(bad, "./bad\xEF\xBF\xBDname");
}

}  // namespace
}  // namespace wux::agent_tools
