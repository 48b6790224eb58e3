#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "src/agent_tools.h"
#include "src/text_extract/encoding.h"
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

// The hit lines of a text for the lines holding `needle`, formed as the tool answers: lines
// end at a line feed, a carriage return before it goes with it, each is cut after 500
// characters, and the list stops at 100.
std::vector<std::string> hits_in(const std::string& shown, std::string_view text, std::string_view needle) {
  std::vector<std::string> out;
  std::size_t pos = 0, n = 0;
  while (pos < text.size() && out.size() < kMaxHits) {
    const auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    ++n;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(needle) != std::string_view::npos) {
      std::size_t chars = 0, cut = line.size();
      for (std::size_t i = 0; i < line.size(); ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && chars++ == kMaxLineChars) {
          cut = i;
          break;
        }
      out.push_back(shown + ":" + std::to_string(n) + ":" + std::string(line.substr(0, cut)) +
                    (cut < line.size() ? "\xE2\x80\xA6" : ""));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Filler of `n` bytes with two- and three-byte characters among the letters, so a read
// border also falls inside characters.
std::string filler(std::size_t n, std::size_t seed) {
  static const std::string_view bits[] = {"abc", "\xC3\xA9", "xyz ", "\xE2\x82\xAC", "q"};
  std::string out;
  for (std::size_t i = seed; out.size() < n; ++i) out += bits[i % 5];
  out.resize(n);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// A file is read in pieces: lines cut by a piece's end, characters cut by it, a line
// longer than a piece and the line count carry over whole.
TEST(Grep, LinesAcrossReadPieces) {
  TempDir d;
  auto needles = [](const char* eol, std::size_t longest) {
    std::string t;
    for (std::size_t k = 1; t.size() < 8 * kGrepPieceBytes; ++k) {
      const std::size_t len = k == 40 ? longest : (k * 7919) % 20000;
      t += "needle " + std::to_string(k) + ":" + filler(len, k) + ":end" + eol;
    }
    return t;
  };
  std::string sparse;  // a hit every 97th line, whole pieces without any
  for (std::size_t k = 1; sparse.size() < 10 * kGrepPieceBytes; ++k)
    sparse += (k % 97 == 0 ? "needle " + std::to_string(k) + ":" + filler(k % 300, k) + ":end" : filler(k % 700, k)) +
              "\n";
  std::string no_last_feed = needles("\n", 1000);
  no_last_feed.pop_back();
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"lf", needles("\n", 1000)},
      {"crlf", needles("\r\n", 1000)},
      {"no-last-feed", no_last_feed},
      {"line-over-three-pieces", needles("\n", 3 * kGrepPieceBytes + 5)},
      {"sparse", sparse},
  };
  for (const auto& c : cases) {
    write_file(d / c.name, c.content);
    // Only a whole line matches: a line cut at a border would lose a hit or show a wrong one.
    const auto want = hits_in(d / c.name, c.content, "needle");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(lines_of(grep("^needle \\d+:[^:]*:end$", d / c.name)), want) << c.name;
  }
  // The last of 100 hits lies far past the first piece.
  EXPECT_GT(cases[4].content.find("needle " + std::to_string(97 * 100)), 8 * kGrepPieceBytes);
}

// A file that is not plain UTF-8 throughout is decoded whole, however late the byte that
// decides it comes and however many hits the pieces before gave.
TEST(Grep, LateBytesDecideTheWholeFile) {
  TempDir d;
  // `hits` lines with a needle and a two-byte character, then plain lines past two pieces.
  auto lines_with = [](int hits) {
    std::string t;
    for (int k = 1; k <= hits; ++k) t += "needle " + std::to_string(k) + " caf\xC3\xA9\n";
    while (t.size() < 2 * kGrepPieceBytes) t += "plain words on a line\n";
    return t;
  };
  const std::string lines = lines_with(50);
  const std::string latin(300, '\xE9');
  // The last byte the NUL probe looks at, and the first it does not.
  const std::string nul_line = std::string("\0\nneedle x\0y\n", 14) + lines;
  const std::string nul_in_probe = std::string(kNulProbeBytes - 1, 'a') + nul_line;
  const std::string nul_past_probe = std::string(kNulProbeBytes, 'a') + nul_line;
  std::string u16 = "\xFF\xFE";
  for (char ch : std::string(lines.size(), 'z') + "\nneedle at the end\n") u16 += std::string{ch, '\0'};
  enum Read { Raw, Decoded, Jis, Refused };
  struct Case {
    const char* name;
    std::string content;
    Read read;
    bool changes_hits = true;  // the reading shows other hit lines than the raw bytes
  } cases[] = {
      // A legacy byte far past the hits that came before it.
      {"latin-late", lines + "le caf" + latin + " needle\n", Decoded},
      // Many legacy bytes past the 100th hit: the decoder reads the whole file otherwise.
      // Past the 100th hit: the file is still read to its end, and its hits come once.
      {"latin-after-cap", lines_with(150) + latin + "\n", Decoded, false},
      {"nul-in-probe", nul_in_probe, Decoded},
      {"nul-past-probe", nul_past_probe, Raw},
      {"binary-head", std::string(kNulProbeBytes, '\0') + lines, Refused},
      {"utf16", u16, Decoded},
      {"jis-late", std::string(2 * kGrepPieceBytes, 'a') + "\nneedle \x1B$B$3$s$K$A$O\x1B(B\n", Jis},
  };
  for (const auto& c : cases) {
    const std::string f = d / c.name;
    write_file(f, c.content);
    std::string text = c.content;
    if (c.read == Decoded) {
      auto t = text_extract::encoding::decode_text(f, c.content);
      ASSERT_TRUE(t) << c.name;
      text = *t;
    } else if (c.read == Jis) {
      auto t = text_extract::encoding::seven_bit_iso_2022_jp(f, c.content);
      ASSERT_TRUE(t) << c.name;
      text = *t;
    } else if (c.read == Refused) {
      ASSERT_FALSE(text_extract::encoding::decode_text(f, c.content)) << c.name;
      text.clear();
    }
    const auto want = hits_in(f, text, "needle");
    if (c.read != Raw && c.changes_hits) {
      EXPECT_NE(want, hits_in(f, c.content, "needle")) << c.name << ": the case shows nothing";
    }
    EXPECT_EQ(lines_of(grep("needle", f)), want) << c.name;
  }
}

// The buffers a search reuses from file to file show each file's own bytes only.
TEST(Grep, NothingOfOneFileShowsInTheNext) {
  std::string big = "needle b1\n" + std::string(3 * kGrepPieceBytes, 'x') + " needle b2\nneedle b3 " +
                    std::string(kGrepPieceBytes / 2, 'y');  // no line feed at the end
  struct Case {
    const char* name;
    std::string first, second;
  } cases[] = {
      {"plain", big, "needle s"},
      {"plain-empty-second", big, ""},
      {"plain-second-ends-in-feed", big, "needle s\n"},
      {"decoded", big + " caf\xE9", "needle s caf\xE9"},  // both read whole
      {"decoded-then-plain", big + " caf\xE9", "needle s"},
      {"plain-then-decoded", big, "needle s caf\xE9"},
  };
  for (const auto& c : cases) {
    TempDir d;
    write_file(d / "f1", "");
    write_file(d / "f2", "");
    // The folder's own order decides which is searched first: the larger one goes there.
    std::vector<std::string> order;
    DIR* dir = ::opendir(d.path().c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] == 'f') order.push_back(d / e->d_name);
    ::closedir(dir);
    ASSERT_EQ(order.size(), 2u);
    write_file(order[0], c.first);
    write_file(order[1], c.second);
    std::vector<std::string> want;
    for (int i = 0; i < 2; ++i) {
      const std::string& content = i ? c.second : c.first;
      auto text = utf8::valid(content) ? content : *text_extract::encoding::decode_text(order[i], content);
      for (auto& h : hits_in(order[i], text, "needle")) want.push_back(h);
    }
    EXPECT_EQ(lines_of(grep("needle", d.path())), want) << c.name;
    // The same files in a call each.
    std::vector<std::string> one_by_one;
    for (const auto& f : order)
      for (auto& h : lines_of(grep("needle", f))) one_by_one.push_back(h);
    EXPECT_EQ(one_by_one, want) << c.name;
  }
}

// The size a file has when it is listed is no promise: a file the kernel makes as it is
// read says size 0, and one cut short while it is read just ends sooner.
TEST(Grep, FilesThatChangeSizeWhileSearched) {
  const auto status = grep("^Name:", "/proc/self/status");
  EXPECT_TRUE(status.starts_with("/proc/self/status:1:Name:")) << status;

  TempDir d;
  std::string content;
  for (int k = 1; content.size() < 4 * kGrepPieceBytes; ++k)
    content += std::string(k % 5000, 'x') + "\nneedle " + std::to_string(k) + ":end\n";
  const std::string f = d / "changing";
  write_file(f, content);
  const auto full = lines_of(grep("^needle \\d+:end$", f));
  ASSERT_EQ(full.size(), kMaxHits);
  // One thread cuts the file to nothing and writes it again, over and over, while
  // searches run: each answer is the answer of some first part of the file.
  std::atomic<bool> done{false};
  std::thread cutter([&] {
    const int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
    for (int i = 0; i < 300 && fd >= 0; ++i) {
      if (::ftruncate(fd, 0) != 0) break;
      if (::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) break;
    }
    if (fd >= 0) ::close(fd);
    done = true;
  });
  int searches = 0;
  while (!done || searches == 0) {
    const auto got = lines_of(grep("^needle \\d+:end$", f));
    ASSERT_LE(got.size(), full.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin())) << got.size() << " hits";
    ++searches;
  }
  cutter.join();
  EXPECT_EQ(lines_of(grep("^needle \\d+:end$", f)), full);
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
