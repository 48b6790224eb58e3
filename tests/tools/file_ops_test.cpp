/*
 * Calls the file commands directly, with no page between: writing, exact replacement, Base64
 * reads, size and kind, and the diagnostics and prewarming of attachments. Tests that change files
 * work in a temporary folder and read the result back from disk, so a refusal is judged by its
 * text and by what it left behind. Tests that look at logging install a LogCapture before the
 * calls they check. Its sink is global, so two of them must not be alive at once.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "base/log.h"
#include "src/file_ops.h"
#include "support/harness.h"

namespace wux::file_ops {
namespace {

using test::read_file;
using test::TempDir;

// Captures the records of the file commands' log target.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so it must not stay installed after the object is
  // gone; the destructor sees to that.
  LogCapture() {
    log::set_sink([this](log::Level l, std::string_view target, std::string_view msg) {
      // Records of other targets are dropped, so the tests can count lines exactly whatever else
      // logs meanwhile.
      if (target != kLogTarget) return;
      std::lock_guard g(m_);
      lines_.push_back({l, std::string(msg)});
    });
  }
  // This clears the sink; one that was set before the capture does not come back.
  ~LogCapture() { log::set_sink(nullptr); }
  // Returns a copy taken under the lock. It does not grow with later records, so a test has to ask
  // again after each further call.
  std::vector<std::pair<log::Level, std::string>> lines() {
    std::lock_guard g(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

TEST(WriteFile, CreatesParentsAndReplacesContent) {
  TempDir d;
  ASSERT_TRUE(write_file(d / "a/b/c/new.txt", "hello"));
  EXPECT_EQ(read_file(d / "a/b/c/new.txt"), "hello");
  // Empty content is a real write: it cuts the existing file to nothing.
  ASSERT_TRUE(write_file(d / "a/b/c/new.txt", ""));
  EXPECT_EQ(read_file(d / "a/b/c/new.txt"), "");
  ASSERT_TRUE(write_file(d / "a/./x//y.txt", "z"));
  EXPECT_EQ(read_file(d / "a/x/y.txt"), "z");

  EXPECT_EQ(write_file(d / "a", "x").error(), "Is a directory (os error 21)");
  test::write_file(d / "plain", "p");
  EXPECT_EQ(write_file(d / "plain/sub/f", "x").error(), "Not a directory (os error 20)");
  // The explicit length keeps the nul in the string. Handed on as a C string, the path would end
  // at it and name the file "a".
  EXPECT_EQ(write_file(std::string("a\0b", 3), "x").error(), "nul byte found in provided data");

  // A bare name goes to the working folder and creates no folder.
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  // The working folder belongs to the whole process. It is put back before the result is asserted,
  // so a failed write cannot leave the following tests in the temporary folder.
  ASSERT_EQ(::chdir(d.path().c_str()), 0);
  auto bare = write_file("bare.txt", "b");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(bare);
  EXPECT_EQ(read_file(d / "bare.txt"), "b");
}

// Matches are taken from left to right, and the search goes on behind each: in "aaa" the first two
// letters match "aa", the last one stays, and the result is "ba". An empty old text matches at
// each character boundary, so "ab" has three places and becomes "XaXbX" when all are replaced.
TEST(EditFile, ExactNonOverlappingReplacement) {
  TempDir d;
  struct Case {
    const char* text;
    const char* old_s;
    const char* new_s;
    bool all;
    const char* out;
  } cases[] = {
      {"x x x", "x", "y", false, "y x x"},
      {"x x x", "x", "y", true, "y y y"},
      {"aaa", "aa", "b", true, "ba"},
      {"ab", "", "X", false, "Xab"},
      {"ab", "", "X", true, "XaXbX"},
      {"\xC3\xA9", "", "-", true, "-\xC3\xA9-"},  // boundaries of characters, not bytes
      {"aa", "a", "aa", true, "aaaa"},             // inserted text is not searched again
      {"", "", "X", true, "X"},
      {"abab", "ab", "ab", true, "abab"},  // unchanged: refused
      {"abc", "x", "y", true, "abc"},
      {"", "", "", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_text(c.text, c.old_s, c.new_s, c.all), c.out) << c.text;
    const std::string f = d / "f.txt";
    test::write_file(f, c.text);
    auto r = edit_file(f, c.old_s, c.new_s, c.all);
    // The table needs no flag for refusals. edit_file gives the not-found text for an edit that
    // changes nothing, even when the old text is there, as with "ab" replaced by "ab".
    if (std::string_view(c.out) == c.text) {
      EXPECT_EQ(r.error(), "old_string not found in file") << c.text;
    } else {
      EXPECT_EQ(*r, "OK") << c.text;
    }
    // One check serves both outcomes, because for a refused edit c.out is the original text.
    EXPECT_EQ(read_file(f), c.out) << c.text;
  }
  // Many pieces: more than one batch of writes.
  std::string many, want;
  // Each replacement adds two bytes, so by the end the output has moved 10000 bytes against the
  // input. A piece lost or written twice between batches would show.
  for (int i = 0; i < 5000; ++i) many += "k=" + std::to_string(i) + ";", want += "key=" + std::to_string(i) + ";";
  test::write_file(d / "many", many);
  EXPECT_EQ(*edit_file(d / "many", "k=", "key=", true), "OK");
  EXPECT_EQ(read_file(d / "many"), want);
}

TEST(EditFile, RefusalsLeaveTheFileAlone) {
  TempDir d;
  const std::string crlf = d / "crlf.txt";
  // Line ends are compared as they are: "one\ntwo" is not found here because a carriage return
  // stands before the line feed.
  test::write_file(crlf, "one\r\ntwo\r\n");
  const std::string latin = d / "latin.txt";
  test::write_file(latin, "caf\xE9");
  struct Case {
    std::string path;
    const char* old_s;
    const char* new_s;
    std::string error;
  } cases[] = {
      {crlf, "one\ntwo", "x", "old_string not found in file"},
      {crlf, "one", "one", "old_string not found in file"},
      {crlf, "", "", "old_string not found in file"},
      {latin, "caf", "tea",
       "Edit only supports UTF-8 text files; this file uses another encoding (or is not a text file). Use Write to "
       "save a UTF-8 version instead."},
      {d / "missing", "a", "b", "No such file or directory (os error 2)"},
      {d.path(), "a", "b", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto r = edit_file(c.path, c.old_s, c.new_s, false);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(read_file(crlf), "one\r\ntwo\r\n");
  EXPECT_EQ(read_file(latin), "caf\xE9");
  // An edit of a missing file must not create it.
  EXPECT_NE(::access((d / "missing").c_str(), F_OK), 0);

  const std::string bom = d / "bom.txt";
  // The byte order mark is valid UTF-8 and not part of the match, so it has to survive the edit.
  // Only the first "keep" changes.
  test::write_file(bom, "\xEF\xBB\xBFkeep keep");
  EXPECT_EQ(*edit_file(bom, "keep", "kept", false), "OK");
  EXPECT_EQ(read_file(bom), "\xEF\xBB\xBFkept keep");
}

TEST(EditFile, UtfCheckAcrossReadChunks) {
  TempDir d;
  // Characters of every length straddle the 1 MiB read boundary.
  for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    // shift is the number of the character's bytes that fall before the boundary. For the
    // three-byte euro sign and shift 2, 1048574 letters come first, two bytes end the first read
    // and the third opens the next.
    for (std::size_t shift = 1; shift < ch.size(); ++shift) {
      std::string text(1048576 - shift, 'a');
      text += ch + "tail";
      test::write_file(d / "f", text);
      EXPECT_EQ(*edit_file(d / "f", "tail", "end", false), "OK") << ch.size() << "/" << shift;
    }
  }
  std::string bad(1048576 + 10, 'a');
  // 0xFF occurs nowhere in UTF-8. It lies in the second chunk, so a check that ended with the
  // first would miss it.
  bad[1048576 + 5] = '\xFF';
  test::write_file(d / "bad", bad);
  EXPECT_TRUE(edit_file(d / "bad", "a", "b", false).error().starts_with("Edit only supports UTF-8"));
  // The file ends after two bytes of a three-byte character. An unfinished character may wait for
  // the next chunk, but at the end of the file it has to count as invalid.
  test::write_file(d / "cut", std::string(1048576, 'a') + "\xE2\x82");
  EXPECT_TRUE(edit_file(d / "cut", "a", "b", false).error().starts_with("Edit only supports UTF-8"));
}

TEST(RawAccess, Base64SizeAndKind) {
  TempDir d;
  LogCapture logs;
  // The lengths 1, 2 and 3 give two, one and no padding signs; the last case holds a nul byte,
  // which must not end the data.
  struct Case {
    std::string content, b64;
  } cases[] = {{"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\0\xFF", 2), "AP8="}};
  for (const auto& c : cases) {
    test::write_file(d / "f", c.content);
    EXPECT_EQ(*read_file_base64(d / "f"), c.b64);
  }
  EXPECT_EQ(read_file_base64(d.path()).error(), "Is a directory (os error 21)");
  // A failed read logs nothing; only the empty file below brings a warning. This check has to stay
  // ahead of it.
  EXPECT_TRUE(logs.lines().empty());

  test::write_file(d / "empty", "");
  EXPECT_EQ(read_file_base64(d / "empty").error(), "file is empty: " + d / "empty");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, log::Level::Warn);
  // Only the start is compared, because the ages that follow depend on the clock.
  EXPECT_TRUE(lines[0].second.starts_with("[file-ops] read_file_base64 got empty file: " + d / "empty" + " (size=0B "))
      << lines[0].second;

  EXPECT_EQ(*file_size(d / "empty"), 0u);
  test::write_file(d / "seven", "1234567");
  // The link is followed: 7 is the size of its target, not the length of the path stored in the
  // link.
  ASSERT_EQ(::symlink((d / "seven").c_str(), (d / "link").c_str()), 0);
  EXPECT_EQ(*file_size(d / "link"), 7u);
  EXPECT_EQ(file_size(d / "nope").error(), "No such file or directory (os error 2)");

  ASSERT_EQ(::symlink(d.path().c_str(), (d / "dirlink").c_str()), 0);
  // This FIFO has no writer, so a check that opened it for plain reading would block here.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  // The link itself exists but its target does not, and the error reports the target.
  ASSERT_EQ(::symlink((d / "gone").c_str(), (d / "dangling").c_str()), 0);
  EXPECT_EQ(*detect_local_path_kind(d / "dirlink"), "folder");
  EXPECT_EQ(*detect_local_path_kind(d / "link"), "file");
  EXPECT_EQ(*detect_local_path_kind(d / "fifo"), "unknown");
  EXPECT_EQ(detect_local_path_kind(d / "nope").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(detect_local_path_kind(d / "dangling").error(), "No such file or directory (os error 2)");
}

TEST(Diagnostics, AgesAndFlags) {
  // The moment is 1000.5 s. A stamp of 940.54 s is 59.96 s old and shows as 60.0s; one nanosecond
  // past the moment is already in the future. A nanosecond part of 1000000000 is out of range and
  // gives "unknown", like a missing stamp.
  const timespec now{1000, 500000000};
  struct AgeCase {
    std::optional<timespec> stamp;
    const char* text;
  } ages[] = {
      {timespec{940, 540000000}, "60.0s"},   // 59.96 s
      {timespec{1000, 460000000}, "0.0s"},   // 0.04 s
      {timespec{1000, 250000000}, "0.2s"},   // 0.25 s: the tie goes to the even digit
      {timespec{1000, 500000000}, "0.0s"},
      {timespec{0, 0}, "1000.5s"},
      {timespec{1000, 500000001}, "in-future"},
      {timespec{1001, 0}, "in-future"},
      {timespec{900, 1000000000}, "unknown"},
      {std::nullopt, "unknown"},
  };
  for (const auto& a : ages) EXPECT_EQ(age_text(a.stamp, now), a.text);

  // The number shows all bits, the brackets only those with a name: 0x1 leaves them empty, and
  // adding 0x20 to 0x40008000 adds UF_COMPRESSED.
  struct FlagCase {
    std::uint32_t flags;
    const char* tail;
  } flags[] = {
      {0, "st_flags=0x0[]"},
      {0x40008000, "st_flags=0x40008000[UF_HIDDEN|SF_DATALESS]"},
      {0x40008020, "st_flags=0x40008020[UF_COMPRESSED|UF_HIDDEN|SF_DATALESS]"},
      {0x1, "st_flags=0x1[]"},
  };
  for (const auto& f : flags) {
    FileFacts facts{12, std::nullopt, timespec{999, 0}, f.flags};
    EXPECT_EQ(describe_facts(facts, now), std::string("size=12B created_age=unknown modified_age=1.5s ") + f.tail);
  }
}

TEST(Diagnostics, OfRealFiles) {
  TempDir d;
  EXPECT_EQ(attachment_diagnostics(d / "nope"), "metadata unavailable: No such file or directory (os error 2)");
  test::write_file(d / "f", "hello");
  // The creation age may be unknown, since not every file system records it; the modification age
  // must be a number.
  const std::regex shape(R"(size=5B created_age=(\d+\.\ds|unknown) modified_age=\d+\.\ds st_flags=0x0\[\])");
  const std::string diag = attachment_diagnostics(d / "f");
  EXPECT_TRUE(std::regex_match(diag, shape)) << diag;
  // UTIME_OMIT leaves the access time alone; the modification time goes an hour ahead.
  timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "f").c_str(), times, 0), 0);
  EXPECT_NE(attachment_diagnostics(d / "f").find("modified_age=in-future"), std::string::npos);
}

TEST(Prewarm, WaitsForContentThenReadsOnce) {
  TempDir d;
  LogCapture logs;
  int waits = 0;
  // Stands in for the real wait: it returns at once, counts the calls and checks that each asks
  // for 400 ms.
  auto count = [&](std::chrono::milliseconds ms) {
    EXPECT_EQ(ms.count(), 400);
    ++waits;
  };
  test::write_file(d / "full", "12345");
  EXPECT_EQ(*prewarm_file(d / "full", 0, count), 5u);  // too large to read: not read
  EXPECT_EQ(*prewarm_file(d / "full", 5, count), 5u);
  EXPECT_EQ(waits, 0);
  // Only an empty file is waited for. A missing one fails on the first check, with no wait and no
  // log line.
  EXPECT_EQ(prewarm_file(d / "nope", 9, count).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(logs.lines().empty());

  test::write_file(d / "empty", "");
  EXPECT_EQ(prewarm_file(d / "empty", 9, count).error(), "file is empty: " + d / "empty");
  EXPECT_EQ(waits, 5);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, log::Level::Warn);
  EXPECT_TRUE(lines[0].second.starts_with("[file-ops] prewarm: file still empty after retries: " + d / "empty" +
                                          " (size=0B "))
      << lines[0].second;

  // Content arrives during the second wait: the third check sees it.
  test::write_file(d / "late", "");
  // The counter is shared with the case before, and arrive acts on its second call, so it has to
  // start again at zero.
  waits = 0;
  auto arrive = [&](std::chrono::milliseconds) {
    if (++waits == 2) test::write_file(d / "late", "abc");
  };
  EXPECT_EQ(*prewarm_file(d / "late", 100, arrive), 3u);
  lines = logs.lines();
  // The capture still holds the warning about the empty file, so the new record is the second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].first, log::Level::Info);
  EXPECT_EQ(lines[1].second, "[file-ops] prewarm: file became non-empty after 2 retry(ies): " + d / "late");

  // A folder passes the size check and fails the read.
  auto dir = prewarm_file(d.path(), ~0ull, count);
  EXPECT_EQ(dir.error(), "Is a directory (os error 21)");
  lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The diagnostics in the middle vary with the folder's size and age, so the line is checked from
  // both ends.
  EXPECT_TRUE(lines[2].second.starts_with("[file-ops] prewarm: read failed (cloud file unavailable?): " + d.path() +
                                          " (size="));
  EXPECT_TRUE(lines[2].second.ends_with("): Is a directory (os error 21)"));
}

TEST(Diagnostics, LogLineForThePage) {
  TempDir d;
  LogCapture logs;
  // The context goes into the first parentheses. A missing path still gives one line, with the
  // error in place of size and ages.
  log_attachment_diagnostics(d / "nope", "upload");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, "[file-ops] attachment diagnostics (upload): " + d / "nope" +
                                 " (metadata unavailable: No such file or directory (os error 2))");
}

}  // namespace
}  // namespace wux::file_ops
