// Plain-text decoding: marks, UTF-16 without a mark, UTF-8, damaged UTF-8, detection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unicode/ucnv.h>

#include "base/log.h"
#include "base/utf8.h"
#include "src/text_extract/encoding.h"
#include "src/text_extract/text_extract.h"
#include "text_extract/fuzz_seeds.h"

namespace wux::test {
// UTF-8 text in a legacy encoding, by ICU's encoder; empty when it cannot be encoded.
std::string encode_legacy(std::string_view text, const char* encoding) {
  UErrorCode e = U_ZERO_ERROR;
  const char* icu = std::string_view(encoding) == "GBK"    ? "windows-936"
                    : std::string_view(encoding) == "Big5" ? "windows-950"
                    : std::string_view(encoding) == "EUC-KR" ? "windows-949"
                                                             : "windows-31j";
  std::string out(text.size() * 2 + 16, '\0');
  const int32_t n = ucnv_convert(icu, "UTF-8", out.data(), static_cast<int32_t>(out.size()), text.data(),
                                 static_cast<int32_t>(text.size()), &e);
  if (U_FAILURE(e)) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}
}  // namespace wux::test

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

// The preferred locale as the environment gives it, for one test.
class Locale {
 public:
  explicit Locale(const char* language, const char* lang = "") {
    for (const char* v : kVars) {
      const char* was = std::getenv(v);
      saved_.emplace_back(v, was ? std::optional<std::string>(was) : std::nullopt);
      ::unsetenv(v);
    }
    if (*language) ::setenv("LANGUAGE", language, 1);
    if (*lang) ::setenv("LANG", lang, 1);
  }
  ~Locale() {
    for (auto& [k, v] : saved_) v ? (void)::setenv(k, v->c_str(), 1) : (void)::unsetenv(k);
  }

 private:
  static constexpr const char* kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(DecodeText, LocaleHintTable) {
  struct Case {
    const char* tag;
    std::optional<std::string> hint;
  } cases[] = {{"en-US", "us"}, {"zh_CN", "cn"}, {"zh-Hans-CN", std::nullopt}, {"fr", std::nullopt},
               {"de_AT_x", "at"}, {"pt_BR", "br"}, {"x_12", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(locale_hint(c.tag), c.hint) << c.tag;
}

// A few double-byte characters are too little for the detector's models; the region of
// the user's locale decides them. Longer texts need no locale.
TEST(DecodeText, LocaleHintDecidesShortDoubleByteTexts) {
  struct Case {
    const char *language, *lang, *encoding;
    std::string bytes, text;
  } cases[] = {
      {"", "zh_CN.UTF-8", "GBK", "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7", "你好世界"},
      {"zh_TW:en", "", "Big5", "\xA7\x41\xA6\x6E\xA5\x40\xAC\xC9", "你好世界"},
      {"", "ja_JP.eucJP", "Shift_JIS", "\x93\xFA\x96\x7B\x8C\xEA", "日本語"},
      {"ko_KR", "", "EUC-KR", "\xC7\xD1\xB1\xB9\xBE\xEE", "한국어"},
  };
  for (const auto& c : cases) {
    Locale l(c.language, c.lang);
    LogCapture cap;
    auto r = decode_text("short.txt", c.bytes);
    ASSERT_TRUE(r) << c.encoding;
    EXPECT_EQ(*r, c.text) << c.encoding;
    ASSERT_EQ(cap.records.size(), 1u);
    EXPECT_EQ(cap.records[0].second,
              std::string("[text-extract] decoded non-UTF-8 text as ") + c.encoding + " (errors=false): short.txt");
  }
  // A Latin text under a Chinese locale stays Latin: an accented letter before a space
  // is no double-byte character.
  Locale l("", "zh_CN.UTF-8");
  auto r = decode_text("fr.txt", "Le caf\xE9 est tr\xE8s bon, l'\xE9t\xE9 aussi.");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Le café est très bon, l'été aussi.");
}

TEST(DecodeText, LongerDoubleByteTextsNeedNoLocale) {
  Locale none("", "C");
  struct Case {
    const char* encoding;
    std::string text;
  } cases[] = {
      {"GBK", "中华人民共和国是一个位于东亚的国家，首都是北京。我们今天学习中文，明天继续学习历史和地理。"},
      {"Big5", "中華民國的首都是臺北市。我們今天學習中文，明天繼續學習歷史和地理，這是一個很好的學校。"},
      {"Shift_JIS", "日本語のテキストです。これは試験です。東京は日本の首都であり、多くの人が住んでいます。"},
      {"EUC-KR", "대한민국의 수도는 서울입니다. 우리는 오늘 한국어를 공부하고 내일은 역사를 공부합니다."},
  };
  for (const auto& c : cases) {
    // The test's own encoder: ICU from UTF-8 into the legacy encoding.
    const std::string bytes = test::encode_legacy(c.text, c.encoding);
    ASSERT_FALSE(bytes.empty()) << c.encoding;
    auto r = decode_text("long.txt", bytes);
    ASSERT_TRUE(r) << c.encoding;
    EXPECT_EQ(*r, c.text) << c.encoding;
  }
}

// Seven-bit ISO-2022-JP is valid UTF-8 too; its escapes into JIS X 0208 decide it.
TEST(DecodeText, SevenBitIso2022Jp) {
  LogCapture cap;
  auto r = decode_text("jis.txt", "\x1B$B$3$s$K$A$O\x1B(B world\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "こんにちは world\n");
  ASSERT_EQ(cap.records.size(), 1u);
  EXPECT_EQ(cap.records[0].second, "[text-extract] decoded non-UTF-8 text as ISO-2022-JP (errors=false): jis.txt");
  // Escapes that do not decode cleanly, or an escape of another kind, leave the text as it is.
  for (std::string plain : {std::string("\x1B$B$3$\x1B(B"), std::string("\x1B[1mbold\x1B[0m")}) {
    auto same = decode_text("t.txt", plain);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, plain);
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
  // ISO-8859-7 and windows-874 leave a few bytes undefined.
  struct Case {
    std::string encoding;
    bool replaces;
  } cases[] = {{"windows-1252", false}, {"windows-1251", false}, {"KOI8-R", false},
               {"macintosh", false},    {"windows-874", true},   {"ISO-8859-7", true}};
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

// Bytes that the encodings leave undefined, and cut sequences, decode as the WHATWG
// decoders do: one U+FFFD each, an ASCII byte after a bad lead standing for itself.
TEST(Decoder, MalformedSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* encoding;
    std::string bytes, text;
    bool replaces;
  } cases[] = {
      {"Shift_JIS", "a\xFF", "a" + r, true},
      {"Shift_JIS", "\xA0\xFD", r + r, true},
      {"Shift_JIS", "\x82", r, true},
      {"Shift_JIS", "\x82 x", r + " x", true},
      {"Shift_JIS", "\x80\xB1", "\xC2\x80\xEF\xBD\xB1", false},  // U+0080, halfwidth katakana
      {"GBK", "\xFF", r, true},
      {"GBK", "\x80\xC4\xE3", "\xE2\x82\xAC\xE4\xBD\xA0", false},  // euro, 你
      {"GBK", "\x81\x30\x81\x30", "\xC2\x80", false},            // a four-byte sequence
      {"GBK", "\xC4", r, true},
      {"EUC-KR", "\xFF\x80", r + r, true},
      {"EUC-KR", "\xB0\xA1", "\xEA\xB0\x80", false},  // 가
      {"Big5", "\xFF\x80", r + r, true},
      {"Big5", "\xA4\x40", "\xE4\xB8\x80", false},  // 一
      {"windows-874", "\xFF\xDB\xA1", r + r + "\xE0\xB8\x81", true},
      {"windows-874", "\x80", "\xE2\x82\xAC", false},
  };
  for (const auto& c : cases) {
    auto d = Decoder::open(c.encoding);
    ASSERT_TRUE(d) << c.encoding;
    std::string out;
    EXPECT_EQ(d->decode_utf8(c.bytes, out), c.replaces) << c.encoding << " " << c.text;
    EXPECT_EQ(out, c.text) << c.encoding;
    std::u16string units;
    d->decode_utf16(c.bytes, units);
    EXPECT_EQ(utf8::from_utf16(units), c.text) << c.encoding;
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
