// The answer of `read_file_text` as the page receives it, byte for byte, through the real
// executable's page socket: the line is the library's dump of the numbered text, whatever the
// text holds and however large it is (a large one comes back from the helper in a memory file).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/helper_docs.h"
#include "support/process.h"

namespace wux {
namespace {

using test::HeadlessWux;

// The line the page gets for `id` when the answer is the string `numbered`.
std::string ok_line(int id, const std::string& numbered) {
  return "{\"id\":" + std::to_string(id) +
         ",\"ok\":" + ordered_json(numbered).dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "}";
}

class ReadFileTextReply : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(w.start()); }
  // The answer line to a read of `path`, as it came.
  std::string read(const std::string& path, const json& offset, const json& limit) {
    const int id = next_id++;
    EXPECT_TRUE(w.page().send(
        {{"id", id}, {"cmd", "read_file_text"}, {"args", {{"path", path}, {"offset", offset}, {"limit", limit}}}}));
    for (;;) {
      auto l = w.page().line(60);
      if (!l) return {};
      if (l->starts_with("{\"id\":" + std::to_string(id) + ",")) return *l;
    }
  }
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string p = files / name;
    test::write_file(p, bytes);
    return p;
  }
  test::TempDir files;
  HeadlessWux w;
  int next_id = 1;
};

TEST_F(ReadFileTextReply, SmallTextsAreTheDumpOfTheirNumberedLines) {
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("first\r\n\"second\"")) utf16 += c, utf16 += '\0';
  struct Case {
    std::string name, bytes;
    json offset, limit;
    std::string numbered;
  } cases[] = {
      {"crlf.txt", "one\r\ntwo\r\n", nullptr, nullptr, "1\tone\n2\ttwo"},
      {"lone_cr.txt", "a\rb\r", nullptr, nullptr, "1\ta\rb\r"},
      {"cr_cr_lf.txt", "a\r\r\nb", nullptr, nullptr, "1\ta\r\n2\tb"},
      {"cut.txt", "l1\r\nl2\r\nl3\r\n", 1, 1, "2\tl2"},
      {"past_end.txt", "a\nb\n", 2, nullptr, ""},
      {"far_past_end.txt", "a\nb\n", 1000, 5, ""},
      {"no_final_feed.txt", "x\n\ny", nullptr, nullptr, "1\tx\n2\t\n3\ty"},
      {"empty.txt", "", nullptr, nullptr, ""},
      {"controls.txt",
       "q\"b\\s/\x01\x1f\x7f\b\f\tend\n\xE2\x80\xA8 and \xE2\x80\xA9, \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\n",
       nullptr, nullptr,
       "1\tq\"b\\s/\x01\x1f\x7f\b\f\tend\n2\t\xE2\x80\xA8 and \xE2\x80\xA9, \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"},
      // Not UTF-8: a legacy encoding, damaged UTF-8, UTF-16 by its mark.
      {"cp1252.txt", "Caf\xE9\r\nna\xEFve \"x\"", nullptr, nullptr, "1\tCaf\xC3\xA9\n2\tna\xC3\xAFve \"x\""},
      {"damaged.txt", "ok \xE6\x97\xA5 \xFF end\n\xE6\x9C\xAC", nullptr, nullptr,
       "1\tok \xE6\x97\xA5 \xEF\xBF\xBD end\n2\t\xE6\x9C\xAC"},
      {"utf16.txt", utf16, nullptr, nullptr, "1\tfirst\n2\t\"second\""},
  };
  for (const auto& c : cases) {
    const int id = next_id;
    EXPECT_EQ(read(put(c.name, c.bytes), c.offset, c.limit), ok_line(id, c.numbered)) << c.name;
  }
}

// Over the size the helper answers inline: CRLF and lone CR line ends, escapes and
// characters of every length, windows cut by the limit and past the end.
TEST_F(ReadFileTextReply, LargeTextsAreTheDumpOfTheirNumberedLines) {
  const std::string kinds[] = {"plain words of a line, and more of them to fill it",
                               "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC mixed with Latin words",
                               "a \"quote\", a \\ backslash\t a tab and \x01 a control and \x7f",
                               "line and paragraph separators \xE2\x80\xA8 \xE2\x80\xA9 and \xF0\x9F\x98\x80",
                               "a lone carriage return \r inside",
                               ""};
  std::vector<std::string> lines;
  std::string bytes;
  for (int i = 0; bytes.size() < (600u << 10); ++i) {
    lines.push_back(kinds[i % 6] + " #" + std::to_string(i));
    bytes += lines.back() + (i % 3 ? "\r\n" : "\n");
  }
  bytes.pop_back();  // the last line ends without a feed (and keeps its carriage return)
  if (bytes.back() == '\r') lines.back() += '\r';
  const std::string path = put("large.txt", bytes);
  auto numbered = [&](std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t k = from; k < lines.size() && k < from + count; ++k) {
      if (k != from) out += '\n';
      out += std::to_string(k + 1) + "\t" + lines[k];
    }
    return out;
  };
  const std::size_t n = lines.size();
  struct Window {
    json offset, limit;
    std::size_t from, count;
  } windows[] = {
      {0, 1'000'000'000'000ull, 0, n},
      {nullptr, nullptr, 0, 2000},
      {n / 2, 777, n / 2, 777},
      {n - 3, 10, n - 3, 3},
      {n, 10, n, 0},
  };
  for (const auto& win : windows) {
    const int id = next_id;
    const std::string got = read(path, win.offset, win.limit);
    ASSERT_EQ(got, ok_line(id, numbered(win.from, win.count))) << win.offset << "+" << win.limit;
  }
}

// A plain UTF-8 text is read without a helper: its answers are those of the same text read
// by one (behind a byte-order mark, which the answer leaves out), where the text's lines
// and characters meet the stretches it is read in and wherever its window ends.
TEST_F(ReadFileTextReply, APlainTextAnswersAsTheSameTextReadByAHelper) {
  constexpr std::size_t kRead = 128u << 10;  // the stretch a plain text is read in
  std::string many;
  for (int i = 0; many.size() < (1u << 20); ++i)
    many += "line " + std::to_string(i) + " \xE4\xB8\xAD\xE6\x96\x87" + (i % 2 ? "\r\n" : "\n");
  std::string long_line;
  while (long_line.size() < 3 * kRead) long_line += "\xF0\x9F\x98\x80 a long line ";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"many lines", many},
      {"a line longer than three stretches", "before\n" + long_line + "\nafter"},
      {"a break split by a stretch's end", std::string(kRead - 1, 'a') + "\r\nnext\r\n"},
      {"a character split by a stretch's end", std::string(kRead - 1, 'a') + "\xE4\xB8\xAD\nnext"},
      {"a line feed at a stretch's end", std::string(kRead - 1, 'a') + "\n\nnext"},
      {"blank but for Unicode spaces", "\xE3\x80\x80 \xC2\xA0\n\t\r\n"},
  };
  const std::pair<json, json> windows[] = {{0, 1'000'000'000'000ull}, {nullptr, nullptr}, {1, 2}, {5000, 3}};
  // The answer without its id, and a path in it made the same.
  const auto body = [](std::string line, const std::string& path) {
    line.erase(0, line.find(','));
    for (auto at = line.find(path); at != std::string::npos; at = line.find(path)) line.replace(at, path.size(), "P");
    return line;
  };
  for (const auto& c : cases) {
    const std::string plain = put("plain.txt", c.bytes), marked = put("marked.txt", test::helper_text(c.bytes));
    for (const auto& [offset, limit] : windows) {
      const std::string got = body(read(plain, offset, limit), plain);
      ASSERT_EQ(got, body(read(marked, offset, limit), marked)) << c.name << ", window " << offset << "+" << limit;
      ASSERT_TRUE(got.starts_with(",\"ok\":") || got.find("No text could be extracted from P") != std::string::npos)
          << c.name << ": " << got.substr(0, 300);
    }
  }
}

// What is UTF-8 for most of its length but not to its end is read by a helper, as it was:
// a legacy encoding, a damaged character, a NUL or a seven-bit escape far into the file.
TEST_F(ReadFileTextReply, ATextThatStopsBeingPlainFarIntoItIsDecodedAsAWhole) {
  std::string head, numbered_head;
  for (int i = 0; head.size() < (1u << 20); ++i) {
    head += "line " + std::to_string(i) + " of plain text\n";
    numbered_head += std::to_string(i + 1) + "\tline " + std::to_string(i) + " of plain text\n";
  }
  const std::string last = std::to_string(std::count(head.begin(), head.end(), '\n') + 1) + "\t";
  struct Case {
    const char* name;
    std::string tail, line;
  } cases[] = {
      {"Windows-1252", "Caf\xE9", "Caf\xC3\xA9"},
      {"a byte no UTF-8 has", "ok \xFF end", "ok \xC3\xBF end"},
      {"a NUL", std::string("a\0b", 3), "ab"},
      {"ISO-2022-JP", "\x1B$BF|K\\8l\x1B(B", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
  };
  for (const auto& c : cases) {
    const int id = next_id;
    EXPECT_EQ(read(put("late.txt", head + c.tail + "\n"), 0, 1'000'000'000'000ull),
              ok_line(id, numbered_head + last + c.line))
        << c.name;
  }
}

}  // namespace
}  // namespace wux
