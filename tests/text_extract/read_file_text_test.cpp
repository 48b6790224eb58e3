// Numbered text reading through the page's calls, with the extraction in helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "src/file_ops.h"
#include "src/text_extract/pool.h"
#include "src/text_extract/shared_bytes.h"
#include "src/text_extract/text_extract.h"
#include "support/harness.h"
#include "support/zip_writer.h"

namespace wux {
namespace {

using test::Harness;

TEST(NumberLines, SplittingAndWindows) {
  struct Case {
    std::string text;
    std::uint64_t offset, limit;
    std::string out;
  } cases[] = {
      {"a\r\nb\r\n", 0, 2000, "1\ta\n2\tb"},
      {"a\rb", 0, 2000, "1\ta\rb"},
      {"a\n\nb", 0, 2000, "1\ta\n2\t\n3\tb"},
      {"x\r", 0, 2000, "1\tx\r"},
      {"", 0, 2000, ""},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", 5, 2, "6\t6\n7\t7"},
      {"a\nb", 2, 5, ""},
      {"a\nb", 7, 5, ""},
      {"a\nb", 0, 0, ""},
      {"a\nb\nc", 1, UINT64_MAX, "2\tb\n3\tc"},
      {"a\r\r\nb", 0, 9, "1\ta\r\n2\tb"},
      {"a\n\n", 1, 5, "2\t"},
      {"a\n\n", 2, 5, ""},
      {"\n", 0, UINT64_MAX, "1\t"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11", 8, UINT64_MAX, "9\t9\n10\t10\n11\t11"},
      {"a\nb\nc", UINT64_MAX, UINT64_MAX, ""},
  };
  for (auto& c : cases) EXPECT_EQ(file_ops::number_lines(c.text, c.offset, c.limit), c.out) << c.text;
}

// The one-pass JSON of a window is the library's dump of the numbered text, byte for byte;
// a window with malformed UTF-8 is left to the dump, which replaces it.
TEST(NumberLines, JsonOfAWindowIsTheDumpOfItsNumberedText) {
  // The last three texts hold malformed bytes on just one of their lines, so the same text gives
  // both good and bad windows.
  const std::string texts[] = {
      "",
      "a\r\nb\r\n",
      "a\rb",
      "x\r",
      "\n",
      "a\r\r\nb",
      "no final feed\nlast",
      "\"quoted\" and \\back\\slash\t\b\f\x01\x1f\x7f\n\xE2\x80\xA8\xE2\x80\xA9 line and paragraph\n",
      "\xE4\xB8\xAD\xE6\x96\x87 and \xF0\x9F\x98\x80, a line long enough to cross several steps of the scan\r\nend",
      "bad \xFF first\nthen fine\nand \xE6\x96\x87",
      "cut \xE6\x96\nok\r\n",
      "fine\nthen \xED\xA0\x80 a surrogate\nfine again",
  };
  // With the text whose surrogate is on its second line, {0, 1} and {2, UINT64_MAX} miss the bad
  // bytes, while {1, 1} and {0, 2000} contain them.
  const std::pair<std::uint64_t, std::uint64_t> windows[] = {
      {0, 2000}, {0, 1}, {1, 1}, {1, 2000}, {2, UINT64_MAX}, {0, 0}, {9, 5}, {UINT64_MAX, UINT64_MAX}};
  for (const auto& t : texts) {
    for (const auto& [offset, limit] : windows) {
      const std::string numbered = file_ops::number_lines(t, offset, limit);
      const auto j = file_ops::number_lines_json(t, offset, limit);
      // Validity is judged on the numbered window, not on the whole text: bad bytes outside the
      // window must not make the JSON form give up, and bad bytes inside it must.
      if (utf8::valid(numbered)) {
        ASSERT_TRUE(j) << t << " @" << offset << "+" << limit;
        EXPECT_EQ(*j, ordered_json(numbered).dump(-1, ' ', false, ordered_json::error_handler_t::replace))
            << t << " @" << offset << "+" << limit;
      } else {
        EXPECT_FALSE(j) << t << " @" << offset << "+" << limit;
      }
    }
  }
}

// A large text's answer is sized from its first stretch; texts whose lines then come far
// denser or sparser (or that end right after the stretch) are numbered as a small one is,
// line for line.
TEST(NumberLines, LargeTextsWhoseLinesChangeDensityAfterTheFirstStretch) {
  // The first is 300 KiB without a single feed, the second 307200 empty lines. Joined in either
  // order, they take the text from one extreme of density to the other.
  const std::string sparse(300 << 10, 'a'), dense(300 << 10, '\n');
  std::string lines;
  for (int i = 0; i < 40000; ++i) lines += "line \xE6\x96\x87 " + std::to_string(i) + "\n";
  // The last two texts put a feed on either side of the 256 KiB mark: in one it is the first byte
  // after it, in the other the last byte before it, with two empty lines following.
  const std::string texts[] = {
      sparse + dense,
      dense + sparse,
      sparse + "\n" + lines,
      lines + sparse,
      std::string(256 << 10, 'b') + "\n",
      std::string((256 << 10) - 1, 'b') + "\n\n\n",
  };
  // The window at 250000 falls among the empty lines of the first two texts. The others have at
  // most 40001 lines, so there it must come out empty.
  const std::pair<std::uint64_t, std::uint64_t> windows[] = {{0, UINT64_MAX}, {0, 2000}, {3, 100000}, {250000, 10}};
  for (const auto& t : texts) {
    // The reference: every line numbered by hand.
    std::vector<std::string_view> all;
    // The loop stops once the position reaches the end, so a final feed adds no empty line.
    // Carriage returns need no handling because none of these texts has one.
    for (std::size_t pos = 0; pos < t.size();) {
      const std::size_t nl = t.find('\n', pos);
      all.push_back(std::string_view(t).substr(pos, (nl == std::string::npos ? t.size() : nl) - pos));
      pos = nl == std::string::npos ? t.size() : nl + 1;
    }
    for (const auto& [offset, limit] : windows) {
      std::string want;
      // The difference cannot wrap, as k starts at the offset. Comparing k with offset + limit
      // could wrap for a huge limit.
      for (std::uint64_t k = offset; k < all.size() && k - offset < limit; ++k) {
        if (k != offset) want += '\n';
        want += std::to_string(k + 1) + "\t" + std::string(all[k]);
      }
      const auto what = std::to_string(t.size()) + " bytes @" + std::to_string(offset) + "+" + std::to_string(limit);
      EXPECT_EQ(file_ops::number_lines(t, offset, limit), want) << what;
      const auto j = file_ops::number_lines_json(t, offset, limit);
      ASSERT_TRUE(j) << what;
      // The default dump suffices here: these texts are valid UTF-8, so there is nothing to
      // replace, and it too leaves non-ASCII characters unescaped.
      EXPECT_EQ(*j, ordered_json(want).dump()) << what;
    }
  }
}

// The test framework builds a new fixture for each test, so every test has its own harness, and
// the files it puts under the home folder go through the same page call.
class ReadFileText : public ::testing::Test {
 protected:
  Harness h;
  std::string put(const std::string& name, std::string_view bytes) {
    std::string p = h.home() + "/" + name;
    test::write_file(p, bytes);
    return p;
  }
  // An offset or limit not given is sent as an explicit JSON null, not left out. A test of absent
  // keys has to use h.call itself, as WindowArguments does.
  test::CallResult read(const std::string& path, json offset = nullptr, json limit = nullptr) {
    return h.call("read_file_text", {{"path", path}, {"offset", offset}, {"limit", limit}});
  }
};

// All rows are read with the default window, so the replies show decoding and numbering together.
// In the RTF row \par starts a new numbered line, while the cells of a table row share one line
// with a tab between them.
TEST_F(ReadFileText, EncodingsAndRtfAnswerNumberedLines) {
  std::string utf16 = "\xFF\xFE";
  // Little-endian UTF-16 behind its mark: each character is followed by a zero high byte, which is
  // right for ASCII only.
  for (char c : std::string("first\r\nsecond")) utf16 += c, utf16 += '\0';
  struct Case {
    std::string name, bytes, reply;
  } cases[] = {
      {"utf16.txt", utf16, "1\tfirst\n2\tsecond"},
      {"sjis.txt",
       "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67\x82\xC5\x82\xB7\x81\x42\n"
       "\x82\xB1\x82\xEA\x82\xCD\x8E\x8E\x8C\xB1\x82\xC5\x82\xB7\x81\x42",
       "1\t\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\xE3\x81\xA7"
       "\xE3\x81\x99\xE3\x80\x82\n2\t\xE3\x81\x93\xE3\x82\x8C\xE3\x81\xAF\xE8\xA9\xA6\xE9\xA8\x93\xE3\x81\xA7\xE3\x81\x99"
       "\xE3\x80\x82"},
      {"cp1252.txt", "Caf\xE9 cr\xE8me br\xFBl\xE9" "e, na\xEFve fa\xE7" "ade.\nD\xE9j\xE0 vu, \xE9t\xE9 pr\xE8s.",
       "1\tCaf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e, na\xC3\xAFve fa\xC3\xA7" "ade.\n2\tD\xC3\xA9j\xC3\xA0 vu, "
       "\xC3\xA9t\xC3\xA9 pr\xC3\xA8s."},
      {"doc.rtf", "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Hello\\par World\\par A\\cell B\\cell\\row}",
       "1\tHello\n2\tWorld\n3\tA\tB"},
      {"empty.txt", "", ""},
  };
  for (auto& c : cases) {
    auto r = read(put(c.name, c.bytes));
    ASSERT_TRUE(r) << c.name << ": " << r.error;
    EXPECT_EQ(r.value, c.reply) << c.name;
  }
}

TEST_F(ReadFileText, Refusals) {
  const std::string zip = test::make_zip({{"a.txt", "hello", /*store=*/true}, {"b.txt", "world", /*store=*/true}});
  // The length is given because the body has zero bytes, and a bare literal would end at the first
  // one: 9 bytes of header, 4 control bytes, 13 of text and 3 zeros make 29. The upper-case
  // extension must be reported as .pdf.
  const std::string pdf_path = put("Report.PDF", std::string("%PDF-1.4\n\x00\x01\x02\x03 binary body \x00\x00\x00", 29));
  struct Case {
    std::string path, error;
  } cases[] = {
      {put("notes.zip", zip),
       "Binary archive (.zip), not a text file. Extract it with Bash first, then Read the files inside."},
      {put("bundle.jar", zip),
       "Binary file (.jar), not a text file. Convert it to text with Bash first (or ask the user for a text/PDF "
       "version), then Read the result."},
      {put("blob.bin", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10)),
       "Binary file (.bin), not a text file. Convert it to text with Bash first (or ask the user for a text/PDF "
       "version), then Read the result."},
      {pdf_path,
       "Binary file (.pdf), not a text file. Convert it to text with Bash first (or ask the user for a text/PDF "
       "version), then Read the result."},
      {h.home() + "/missing.txt", "No such file or directory (os error 2)"},
      {h.home(), "Is a directory (os error 21)"},
  };
  for (auto& c : cases) {
    auto r = read(c.path);
    EXPECT_FALSE(r) << c.path;
    EXPECT_EQ(r.error, c.error) << c.path;
  }
}

TEST_F(ReadFileText, BlankTextIsRefusedWithWarning) {
  // Guards the list in case a message is logged from another thread.
  std::mutex m;
  std::vector<std::string> warnings;
  log::set_sink([&](log::Level l, std::string_view target, std::string_view msg) {
    std::lock_guard lock(m);
    // Keeps only warnings of this one target, so unrelated log lines cannot upset the count below.
    if (l == log::Level::Warn && target == "wux_agent_desktop_lib::file_ops") warnings.emplace_back(msg);
  });
  auto p = put("blank.txt", "  \n\t\n  \r\n");
  auto r = read(p);
  // The sink refers to the local mutex and list, so it has to be removed before they go out of
  // scope. That includes the early return of a failed ASSERT below.
  log::set_sink(nullptr);
  EXPECT_EQ(r.error, "No text could be extracted from " + p +
                         ". The document may contain only images (e.g. scanned pages); ask the user for a PDF "
                         "export so it can be viewed directly.");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "[file-ops] read_file_text extracted no text: " + p);
}

TEST_F(ReadFileText, WindowArguments) {
  std::string text;
  // More lines than the default limit of 2000, so a read without arguments must be cut and the
  // last 500 lines are reachable only through an offset.
  for (int i = 1; i <= 2500; ++i) text += "line " + std::to_string(i) + "\n";
  auto p = put("long.txt", text);
  auto r = read(p);
  ASSERT_TRUE(r) << r.error;
  const std::string all = r.value;
  EXPECT_TRUE(all.starts_with("1\tline 1\n"));
  EXPECT_TRUE(all.ends_with("\n2000\tline 2000"));
  // Skips 2498 of 2500 lines and leaves two. The sum of both arguments wraps to 2497, which must
  // not turn the window into an empty one.
  r = read(p, 2498, UINT64_MAX);
  EXPECT_EQ(r.value, "2499\tline 2499\n2500\tline 2500");
  r = read(p, 5, 2);
  EXPECT_EQ(r.value, "6\tline 6\n7\tline 7");
  // A negative number, a fraction and a number in a string are refused rather than rounded or
  // converted, and the error names the argument.
  for (json bad : {json(-1), json(1.5), json("3")}) {
    r = read(p, bad);
    EXPECT_TRUE(r.error.starts_with("invalid args `offset` for command `read_file_text`")) << r.error;
  }
  r = h.call("read_file_text", {{"path", p}});  // absent offset and limit
  EXPECT_EQ(r.value, all);
  r = h.call("read_file_text", json::object());
  EXPECT_EQ(r.error, "invalid args `path` for command `read_file_text`: command read_file_text missing required key path");
}

TEST_F(ReadFileText, SizeLimit) {
  auto exact = h.home() + "/exact.txt";
  auto over = h.home() + "/over.txt";
  for (auto [path, size] : {std::pair{exact, file_ops::kTextReadLimit}, std::pair{over, file_ops::kTextReadLimit + 1}}) {
    test::write_file(path, "");
    // Growing the empty file by truncate leaves a hole that reads as zeros, so no content of that
    // size has to be written.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  }
  auto r = read(over);
  EXPECT_EQ(r.error,
            "File is too large to read as text (100 MB). Inspect or split it with local commands via Bash instead.");
  // A file of exactly the limit is read (all zero bytes: refused as binary).
  r = read(exact);
  EXPECT_TRUE(r.error.starts_with("Binary file (.txt)")) << r.error;
}

// The size is checked once, before the read: a file that grew past the limit after that is
// read whole, also when its copy waited for its turn and is read again in a larger one.
TEST(ReadFileTextGrowth, AFileThatGrewPastTheLimitAfterItsCheckIsReadWhole) {
  // On the virtual clock, so that the copy held below is not let off while the read waits.
  Harness h({.virtual_clock = true});
  // UTF-16 text; what it grows by is a hole (U+0000 characters) and a last line beyond the limit.
  const auto utf16 = [](std::string_view s) {
    std::string out;
    for (char c : s) out += c, out += '\0';
    return out;
  };
  const std::string p = h.home() + "/growing.txt";
  test::write_file(p, "\xFF\xFE" + utf16("first\n"));
  // Another caller holds all of the small documents' copy memory, so the read's turn waits.
  auto budget = text_extract::pool::copy_budget(h.app());
  auto& small = budget->share(0);
  // Takes the whole small-copy share under another caller's name. The read then has to queue,
  // which opens a gap between its size check and its copy.
  auto all = small.try_acquire({"another page"}, text_extract::pool::limits().small_copies);
  ASSERT_TRUE(all);
  // Started without waiting for the answer, so that the test can change the file meanwhile. Offset
  // 2 asks for the third line, which does not exist yet.
  auto slot = h.start("read_file_text", {{"path", p}, {"offset", 2}, {"limit", 1}});
  // Nothing is posted while the read waits for its turn: its queue is looked at in between.
  const auto waits = [&] { return small.waiting_of("window:main") == 1 || slot->has_value(); };
  // The deadline runs on the real clock, since the harness's own is virtual.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!h.app().pump_until(waits, std::chrono::milliseconds(5)) && std::chrono::steady_clock::now() < until) {
  }
  ASSERT_FALSE(slot->has_value()) << "answered before its turn: " << (**slot ? (*slot)->value.dump() : (*slot)->error);
  ASSERT_EQ(small.waiting_of("window:main"), 1u);
  const std::string last = utf16("\nlast");
  // The position must be even: UTF-16 units start at even positions after the two-byte mark, and
  // an odd one would garble the last line.
  const off_t at = static_cast<off_t>(file_ops::kTextReadLimit + 4096);
  {
    // Opened without truncation, so the first line stays. Writing beyond the end leaves the hole
    // in between.
    const int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, last.data(), last.size(), at), static_cast<ssize_t>(last.size()));
    ::close(fd);
  }
  // Only now may the read go on: released before the write, it could copy the file at its old
  // size.
  all->release();
  ASSERT_TRUE(h.wait(slot, std::chrono::seconds(120)));
  ASSERT_TRUE(**slot) << (*slot)->error;
  EXPECT_EQ((*slot)->value, "3\tlast");
}

TEST_F(ReadFileText, SymlinkIsFollowed) {
  auto target = put("target.txt", "through the link");
  auto link = h.home() + "/link.txt";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto r = read(link);
  EXPECT_EQ(r.value, "1\tthrough the link");
}

TEST_F(ReadFileText, DeviceReadIsBounded) {
  // A character device reports size 0 and never ends: it is refused before any read.
  auto r = read("/dev/zero");
  EXPECT_EQ(r.error, "/dev/zero is not a regular file (a device, FIFO or socket cannot be read)");
}

}  // namespace
}  // namespace wux
