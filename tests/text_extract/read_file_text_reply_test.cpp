// The answer of `read_file_text` as the page receives it, byte for byte, through the real
// executable's page socket: the line is the library's dump of the numbered text, whatever the
// text holds and however large it is (a large one comes back from the helper in a memory file).
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace wux
