// Plain-text decoding: marks, UTF-16 without a mark, UTF-8, damaged UTF-8, detection.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "src/text_extract/encoding.h"
#include "src/text_extract/text_extract.h"
#include "text_extract/fuzz_seeds.h"

namespace wux::text_extract::encoding {
namespace {

std::string utf16le(std::string_view ascii) {
  std::string s;
  for (char c : ascii) {
    s += c;
    s += '\0';
  }
  return s;
}

struct LogCapture {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> records;
  LogCapture() {
    log::set_sink([this](log::Level, std::string_view target, std::string_view msg) {
      std::lock_guard l(m);
      records.emplace_back(target, msg);
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }
};

const std::string kBinary = binary_file_message("f.bin");

TEST(DecodeText, Table) {
  struct Case {
    std::string name;
    std::string in;
    bool ok;
    std::string out;
  };
  std::string nul_one(8191, 'a');
  nul_one.insert(100, 1, '\0');
  std::string nul_81(8192 - 81, 'a');
  nul_81.append(81, '\0');
  std::string nul_82(8192 - 82, 'a');
  nul_82.append(82, '\0');
  const std::string sentence = "Hello, world of text";
  std::vector<Case> cases = {
      {"empty", "", true, ""},
      {"utf8 bom", "\xEF\xBB\xBFhi", true, "hi"},
      {"utf8 bom only", "\xEF\xBB\xBF", true, ""},
      {"utf8 bom keeps NUL", std::string("\xEF\xBB\xBF" "a\0b", 6), true, std::string("a\0b", 3)},
      {"utf16le bom", "\xFF\xFE" + utf16le("Latin text"), true, "Latin text"},
      {"utf16le bom only", "\xFF\xFE", true, ""},
      {"utf16be bom", std::string("\xFE\xFF\0h\0i", 6), true, "hi"},
      {"utf16le no bom", utf16le(sentence), true, sentence},
      {"utf16le odd byte", utf16le("Hello, world") + "x", true, "Hello, world\xEF\xBF\xBD"},
      {"utf16le 7 chars is binary", utf16le("Seven c"), false, ""},
      {"single NUL", std::string(1, '\0'), false, ""},
      {"utf8 one NUL", nul_one, true, std::string(8191, 'a')},
      {"81 NULs pass", nul_81, true, std::string(8192 - 81, 'a')},
      {"82 NULs refused", nul_82, false, ""},
      {"NUL and invalid utf8", std::string("abc\0\xFF", 5), false, ""},
      {"valid utf8 unchanged", "caf\xC3\xA9 \xE4\xB8\xAD", true, "caf\xC3\xA9 \xE4\xB8\xAD"},
  };
  // NULs beyond the sample are removed from valid UTF-8 too.
  std::string late(9000, 'b');
  late[8500] = '\0';
  cases.push_back({"late NUL removed", late, true, std::string(8999, 'b')});
  for (auto& c : cases) {
    auto r = decode_text("f.bin", c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok && r) {
      EXPECT_EQ(*r, c.out) << c.name;
    } else if (!c.ok && !r) {
      EXPECT_EQ(r.error(), kBinary) << c.name;
    }
    test::write_fuzz_seed("extract_fuzz_decode", c.in);
  }
}

TEST(DecodeText, Utf16BigEndianWithoutMark) {
  std::string be;
  for (char c : std::string("Big endian text")) {
    be += '\0';
    be += c;
  }
  auto r = decode_text("x", be);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Big endian text");
}

TEST(DecodeText, DamagedUtf8IsDecodedAndLogged) {
  LogCapture cap;
  auto r = decode_text("/tmp/zh.txt", "\xE4\xB8\xAD\xE6\x96\x87 \xFF ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "\xE4\xB8\xAD\xE6\x96\x87 \xEF\xBF\xBD ok");
  ASSERT_EQ(cap.records.size(), 1u);
  EXPECT_EQ(cap.records[0].first, "wux_agent_desktop_lib::text_extract::encoding");
  EXPECT_EQ(cap.records[0].second, "[text-extract] decoded UTF-8 with invalid bytes: /tmp/zh.txt");
}

TEST(DecodeText, LegacyEncodingsGoToTheDetector) {
  struct Case {
    std::string name, bytes, text, encoding;
  } cases[] = {
      {"windows-1252",
       "Le caf\xE9 est tr\xE8s bon, na\xEFve fa\xE7" "ade, r\xE9sum\xE9 \xE0 la cr\xE8me br\xFBl\xE9" "e. "
       "Les \xE9l\xE8ves \xE9tudient l'\xE9t\xE9 pr\xE8s du ch\xE2teau.",
       "Le caf\xC3\xA9 est tr\xC3\xA8s bon, na\xC3\xAFve fa\xC3\xA7" "ade, r\xC3\xA9sum\xC3\xA9 \xC3\xA0 la cr\xC3\xA8me "
       "br\xC3\xBBl\xC3\xA9" "e. Les \xC3\xA9l\xC3\xA8ves \xC3\xA9tudient l'\xC3\xA9t\xC3\xA9 pr\xC3\xA8s du ch\xC3\xA2teau.",
       "windows-1252"},
      {"Shift_JIS",
       // "日本語のテキストです。これは試験です。"
       "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67\x82\xC5\x82\xB7\x81\x42"
       "\x82\xB1\x82\xEA\x82\xCD\x8E\x8E\x8C\xB1\x82\xC5\x82\xB7\x81\x42",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\xE3\x81\xA7"
       "\xE3\x81\x99\xE3\x80\x82\xE3\x81\x93\xE3\x82\x8C\xE3\x81\xAF\xE8\xA9\xA6\xE9\xA8\x93\xE3\x81\xA7\xE3\x81\x99"
       "\xE3\x80\x82",
       "Shift_JIS"},
  };
  for (auto& c : cases) {
    test::write_fuzz_seed("extract_fuzz_decode", c.bytes);
    LogCapture cap;
    auto r = decode_text("/tmp/legacy.txt", c.bytes);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.text) << c.name;
    ASSERT_EQ(cap.records.size(), 1u) << c.name;
    EXPECT_EQ(cap.records[0].second,
              "[text-extract] decoded non-UTF-8 text as " + c.encoding + " (errors=false): /tmp/legacy.txt")
        << c.name;
  }
}

TEST(DecodeText, StrayHighBytesInAsciiGoToTheDetector) {
  // No valid non-ASCII character, so V is 0 whatever the number of invalid bytes.
  LogCapture cap;
  auto r = decode_text("a.txt", "plain \x80 ascii \xFF text");
  ASSERT_TRUE(r);
  ASSERT_EQ(cap.records.size(), 1u);
  EXPECT_TRUE(cap.records[0].second.starts_with("[text-extract] decoded non-UTF-8 text as ")) << cap.records[0].second;
}

// Long inputs cross the eight-byte steps and the decoder's slices at every offset.
TEST(DecodeText, LongInputsAtWordAndSliceEdges) {
  struct Case {
    std::string name, in;
    bool ok;
    std::string out;
  };
  std::vector<Case> cases;
  const std::string e_acute = "\xC3\xA9";
  for (std::size_t at : {0u, 7u, 8u, 9u, 8189u, 8190u}) {
    std::string in(8200, 'a'), out(8200, 'a');
    in.replace(at, 2, e_acute);
    out.replace(at, 2, e_acute);
    in[at + 5] = '\0';
    out.erase(at + 5, 1);
    cases.push_back({"utf8 with NUL at " + std::to_string(at), in, true, out});
  }
  // Well-formed up to a bad byte near the end: damaged UTF-8, not legacy text.
  cases.push_back({"late bad byte", std::string(9000, 'a') + e_acute + "\xFF", true,
                   std::string(9000, 'a') + e_acute + "\xEF\xBF\xBD"});
  cases.push_back({"late cut sequence", std::string(9000, 'a') + e_acute + "\xE4\xB8", true,
                   std::string(9000, 'a') + e_acute + "\xEF\xBF\xBD"});
  // NULs in the sample and a bad byte past it: binary.
  std::string nul_then_bad(9000, 'a');
  nul_then_bad[10] = '\0';
  nul_then_bad[8999] = '\xFF';
  cases.push_back({"NUL then late bad byte", nul_then_bad, false, ""});
  for (auto& c : cases) {
    test::write_fuzz_seed("extract_fuzz_decode", c.in);
    auto r = decode_text("f.bin", c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << c.name;
    } else {
      EXPECT_EQ(r.error(), kBinary) << c.name;
    }
  }
}

// The UTF-8 of the single-byte decoders agrees with their UTF-16 units on long mixed
// input, and reports replaced bytes.
TEST(Decoder, SingleByteUtf8MatchesUnits) {
  std::string bytes;
  std::uint32_t x = 12345;
  for (int i = 0; i < 200003; ++i) {
    x = x * 1103515245u + 12345u;
    // Mostly ASCII runs with high bytes between, as in text.
    const unsigned v = (x >> 16) & 0xFF;
    bytes += static_cast<char>(v % 5 == 0 ? v : 'a' + v % 26);
  }
  // ISO-8859-7 leaves a few bytes undefined.
  struct Case {
    std::string encoding;
    bool replaces;
  } cases[] = {{"windows-1252", false}, {"windows-1251", false}, {"KOI8-R", false},
               {"macintosh", false},    {"windows-874", false},  {"ISO-8859-7", true}};
  for (auto& c : cases) {
    auto d = Decoder::open(c.encoding);
    ASSERT_TRUE(d) << c.encoding;
    std::u16string units;
    d->decode_utf16(bytes, units);
    EXPECT_EQ(units.find(u'\uFFFD') != std::u16string::npos, c.replaces) << c.encoding;
    std::string out = "prefix ";
    EXPECT_EQ(d->decode_utf8(bytes, out), c.replaces) << c.encoding;
    EXPECT_EQ(out, "prefix " + utf8::from_utf16(units)) << c.encoding;
    std::string ascii;
    EXPECT_FALSE(d->decode_utf8(std::string(70000, 'q'), ascii)) << c.encoding;
    EXPECT_EQ(ascii, std::string(70000, 'q')) << c.encoding;
  }
}

TEST(Decoder, CodePagesAndWindowsControls) {
  EXPECT_EQ(code_page_encoding(932), "Shift_JIS");
  EXPECT_EQ(code_page_encoding(936), "GBK");
  EXPECT_EQ(code_page_encoding(437), "windows-1252");
  EXPECT_EQ(code_page_encoding(1361), "windows-1252");
  auto d = Decoder::open("windows-1252");
  ASSERT_TRUE(d);
  std::string out;
  EXPECT_FALSE(d->decode_utf8("\x80\x81\xE9", out));
  EXPECT_EQ(out, "\xE2\x82\xAC\xC2\x81\xC3\xA9");  // euro, U+0081, e acute
  auto gbk = Decoder::open("GBK");
  ASSERT_TRUE(gbk);
  std::u16string units;
  gbk->decode_utf16("\xC4\xE3", units);
  EXPECT_EQ(units, u"\u4F60");
}

}  // namespace
}  // namespace wux::text_extract::encoding
