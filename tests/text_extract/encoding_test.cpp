// Plain-text decoding: marks, UTF-16 without a mark, UTF-8, damaged UTF-8, detection.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <strings.h>
#include <string>
#include <vector>

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>

#include "base/log.h"
#include "base/utf8.h"
#include "src/text_extract/encoding.h"
#include "src/text_extract/survey.h"
#include "src/text_extract/text_extract.h"
#include "text_extract/fuzz_seeds.h"

namespace wux::test {
// Text in an encoding by ICU's name for it; empty when it cannot be encoded.
std::string encode_as(std::string_view text, const char* icu) {
  UErrorCode e = U_ZERO_ERROR;
  std::string out(text.size() * 2 + 16, '\0');
  const int32_t n = ucnv_convert(icu, "UTF-8", out.data(), static_cast<int32_t>(out.size()), text.data(),
                                 static_cast<int32_t>(text.size()), &e);
  if (U_FAILURE(e)) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// UTF-8 text in a legacy encoding, by ICU's encoder; empty when it cannot be encoded.
std::string encode_legacy(std::string_view text, const char* encoding) {
  const char* icu = std::string_view(encoding) == "GBK"    ? "windows-936"
                    : std::string_view(encoding) == "Big5" ? "windows-950"
                    : std::string_view(encoding) == "EUC-KR" ? "windows-949"
                                                             : "windows-31j";
  return encode_as(text, icu);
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
  // Invalid bytes lead for the first 64 KiB and more, and the valid characters after them
  // still outnumber them by one: damaged UTF-8.
  std::string stray(70000, '\xFF'), replaced;
  for (int k = 0; k < 70000; ++k) replaced += "\xEF\xBF\xBD";
  std::string acutes;
  for (int k = 0; k < 70001; ++k) acutes += e_acute;
  cases.push_back({"invalid first, valid after", stray + acutes, true, replaced + acutes});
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

// The check of well-formed UTF-8 passes ASCII sixteen bytes at a time and the common forms
// without the general decoder: every form, well-formed or not, at every place of a step, at
// the end of the text and behind a run of other characters, is judged as the general check
// judges it. A well-formed text comes back as it is; any other takes another decoding. The
// check of a plain text (its own text, with no NUL or escape byte either) judges alike.
TEST(DecodeText, EveryFormAtEveryPlaceOfAStep) {
  const std::string forms[] = {
      "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xE1\x80\x80", "\xEC\xBF\xBF", "\xED\x9F\xBF", "\xEE\x80\x80",
      "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF",
      "\xED\xA0\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\x80", "\xBF", "\xFE",
      "\xE1\x80", "\xE1\x80" "a", "\xE1" "a\x80", "\xC2", "\xC2" "a", "\xF0\x90\x80", "\xEF\xBF\xC0"};
  const std::string cjk = "\xE4\xB8\xAD\xE6\x96\x87";
  for (const auto& form : forms) {
    for (std::size_t at = 0; at <= 34; ++at) {
      for (const std::string& before : {std::string(), cjk}) {
        const std::string inside = before + std::string(at, 'a') + form + std::string(34 - at, 'b');
        const std::string at_end = before + std::string(at, 'a') + form;
        const std::string in_run = std::string(at, 'a') + cjk + form + cjk;
        for (const auto& text : {inside, at_end, in_run}) {
          auto r = decode_text("f.txt", text);
          ASSERT_TRUE(r) << text;
          ASSERT_EQ(*r == text, utf8::valid(text)) << text;
          ASSERT_EQ(utf8_without_nul_or_escape(text), utf8::valid(text)) << text;
        }
      }
    }
  }
  for (std::size_t at = 0; at <= 34; ++at) {
    for (char c : {'\0', '\x1B', '\x01', '\x7F'}) {
      const std::string text = std::string(at, 'a') + c + std::string(34 - at, 'b');
      EXPECT_EQ(utf8_without_nul_or_escape(text), c != '\0' && c != '\x1B') << at << " " << int(c);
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

using test::encode_as;

// The statistical model over the whole content, as the detector asked it before it had a
// survey: the reference for longer texts.
std::string model_over_whole(std::string_view bytes) {
  uchardet_t ud = uchardet_new();
  uchardet_handle_data(ud, bytes.data(), bytes.size());
  uchardet_data_end(ud);
  std::string name = uchardet_get_charset(ud);
  uchardet_delete(ud);
  return name;
}

// A document of about `size` bytes from the sentences of `text` in a varying order: lines
// of one to three sentences and, every fourth line, a line of ASCII figures. `plain` leaves
// out the line breaks and the figures, so that a CJK text has no ASCII byte at all.
std::string document(std::string_view text, std::size_t size, bool plain) {
  std::vector<std::string> sentences;
  std::size_t from = 0;
  auto cut = [&](std::size_t to) {
    if (to > from) sentences.emplace_back(text.substr(from, to - from));
    from = to;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == ". " || text.substr(i, 2) == "? ") cut(i + 2);
    if (text.substr(i, 3) == "。") cut(i + 3);
  }
  cut(text.size());
  if (sentences.size() == 1) {  // Thai: a space ends a sentence
    sentences.clear();
    from = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == ' ') cut(i + 1);
    cut(text.size());
  }
  std::string out;
  std::uint32_t x = 7;
  auto next = [&] { return (x = x * 1103515245u + 12345u) >> 16; };
  for (int line = 1; out.size() < size; ++line) {
    for (unsigned k = 1 + next() % 3; k > 0; --k) {
      std::string s = sentences[next() % sentences.size()];
      if (!plain && !s.ends_with(' ') && !s.ends_with("。")) s += ' ';
      out += s;
    }
    if (plain) continue;
    out += '\n';
    if (line % 4 == 0) out += "Item " + std::to_string(line) + ": page " + std::to_string(next() % 400) + ", 1/4\n";
  }
  return out;
}

// The texts that more than one encoding of a language carries.
constexpr const char* kRussian =
    "Вчера вечером мы гуляли по набережной и смотрели на закат "
    "над рекой. Летом в нашем городе всегда много туристов, "
    "которые приезжают посмотреть на старые церкви и музеи. Моя "
    "сестра учится в университете и хочет стать врачом. Каждое "
    "утро она встаёт рано, пьёт чай и читает книги перед "
    "занятиями. Зимой здесь бывает очень холодно, и дети "
    "катаются на санках с горы. Наш сосед работает на заводе уже "
    "двадцать лет и знает всех рабочих по имени. В выходные мы "
    "собираемся поехать на дачу, чтобы помочь родителям в саду.";
constexpr const char* kGreek =
    "Χθες το απόγευμα περπατήσαμε στην παραλία και είδαμε το "
    "ηλιοβασίλεμα. Το καλοκαίρι το νησί γεμίζει με τουρίστες που "
    "έρχονται για να κολυμπήσουν στη ζεστή θάλασσα. Η γιαγιά μου "
    "μαγειρεύει κάθε Κυριακή για όλη την οικογένεια. Τα παιδιά "
    "παίζουν στην πλατεία μέχρι αργά το βράδυ, ενώ οι μεγάλοι "
    "πίνουν καφέ και συζητούν για την πολιτική. Τον χειμώνα ο "
    "καιρός είναι ήπιος, αλλά φυσάει δυνατός άνεμος. Ο δάσκαλος "
    "του χωριού διδάσκει ιστορία και μαθηματικά στο μικρό "
    "σχολείο.";
constexpr const char* kJapanese =
    "日本語のテキストです。これは試験です。"
    "東京は日本の首都であり、多くの人が住んでいます。"
    "春になると、公園の桜が咲いて、たくさんの人が花見に出かけます。"
    "私の友達は大きな会社で働いていて、毎朝電車で通勤しています。"
    "週末には図書館で本を読んだり、映画館で映画を見たりするのが好きです。"
    "この町にはおいしいレストランがたくさんあり、特にラーメンと寿司が有名です。";

struct LanguageText {
  const char *language, *icu, *guess, *model, *text;
};
// What the detector answers for each language and encoding; `model` is the statistical
// model's own name for it. Windows-1253 Greek reads as ISO-8859-7, as it always has.
const LanguageText kLanguageTexts[] = {
    {"French", "windows-1252", "windows-1252", "ISO-8859-1",
     "Le château se dresse au sommet de la colline depuis le douzième siècle. Chaque été, des milliers de "
     "visiteurs gravissent le sentier escarpé pour admirer la vue sur la vallée. Les élèves de l'école voisine "
     "y étudient l'histoire médiévale avec leur professeur. On raconte qu'un trésor caché dort encore sous les "
     "fondations, mais personne ne l'a jamais trouvé. Après la visite, les promeneurs s'arrêtent au café du "
     "village pour goûter une crème brûlée et boire un verre de cidre frais. Le garçon qui sert les tables "
     "connaît toutes les légendes de la région."},
    {"German", "windows-1252", "windows-1252", "ISO-8859-1",
     "Die Straßenbahn fährt jeden Morgen pünktlich um sieben Uhr über die große Brücke. Viele Schüler "
     "müssen früh aufstehen, um rechtzeitig in der Schule zu sein. Im Frühling blühen die Bäume entlang des "
     "Flusses, und die Gärten hinter den Häusern füllen sich mit Blumen. Die Bürgermeisterin hat angekündigt, "
     "dass der Marktplatz im nächsten Jahr erneuert wird. Ältere Bewohner erzählen gern von früheren Zeiten, "
     "als es hier noch keine Geschäfte gab. Über das Wochenende öffnet das Museum seine Türen für Familien mit "
     "Kindern."},
    {"Spanish", "windows-1252", "windows-1252", "ISO-8859-1",
     "El pequeño pueblo está situado junto a un río de aguas tranquilas. Cada mañana, los niños caminan hacia "
     "la escuela mientras sus padres abren las tiendas de la plaza. En el otoño, los árboles se vuelven dorados y "
     "el aire huele a castañas asadas. La señora que vende pan conoce a todos los vecinos y siempre pregunta por "
     "su salud. ¿Quién no ha soñado con vivir en un lugar así? Los jóvenes, sin embargo, prefieren la ciudad, "
     "donde hay más trabajo y diversión. Aun así, regresan cada verano para la fiesta del santo patrón."},
    {"Polish", "windows-1250", "windows-1250", "WINDOWS-1250",
     "Wczoraj wieczorem poszliśmy na spacer wzdłuż rzeki, gdzie zawsze jest spokojnie. Dzieci bawiły się na "
     "łące, a starsi ludzie siedzieli na ławkach i rozmawiali o pogodzie. Jesienią liście drzew zmieniają "
     "kolor na żółty i czerwony. Mój brat pracuje w szpitalu jako lekarz i często wraca do domu późno w "
     "nocy. Następnego dnia pojechaliśmy pociągiem do Krakowa, żeby zobaczyć zamek na Wawelu. Podróż trwała "
     "kilka godzin, ale widoki za oknem były piękne. Wieczorem zjedliśmy pierogi w małej restauracji niedaleko "
     "rynku."},
    {"Czech", "windows-1250", "windows-1250", "WINDOWS-1250",
     "Včera jsme se vydali na výlet do hor, kde bylo krásné počasí. Cestou jsme potkali několik turistů, "
     "kteří šli opačným směrem. Na vrcholu kopce stojí stará rozhledna, ze které je vidět celé údolí. "
     "Děti si hrály u potoka a házely do vody kamínky. Večer jsme přespali v malé chatě a povídali si u "
     "krbu o tom, co nás čeká zítra. Příští týden se vrátíme do města, protože musíme zase pracovat. "
     "Babička nám upekla koláče a dědeček vyprávěl příběhy ze svého mládí."},
    {"Russian", "windows-1251", "windows-1251", "WINDOWS-1251", kRussian},
    {"Russian", "KOI8-R", "KOI8-R", "KOI8-R", kRussian},
    {"Greek", "ISO-8859-7", "ISO-8859-7", "ISO-8859-7", kGreek},
    {"Greek", "windows-1253", "ISO-8859-7", "ISO-8859-7", kGreek},
    {"Hebrew", "windows-1255", "windows-1255", "WINDOWS-1255",
     "אתמול בערב הלכנו לטייל על שפת הים וראינו את השקיעה. בקיץ "
     "העיר מלאה בתיירים שבאים לראות את העיר העתיקה ואת השווקים. "
     "אחותי לומדת באוניברסיטה ורוצה להיות רופאה. כל בוקר היא קמה "
     "מוקדם, שותה קפה וקוראת ספרים לפני השיעורים. בחורף יורד כאן "
     "גשם רב, והילדים משחקים בבית. השכן שלנו עובד במפעל כבר עשרים "
     "שנה ומכיר את כל העובדים בשמם. בסוף השבוע אנחנו נוסעים לבקר "
     "את סבא וסבתא בקיבוץ."},
    {"Turkish", "windows-1254", "windows-1254", "ISO-8859-9",
     "Dün akşam sahilde yürüyüş yaptık ve güneşin batışını izledik. Yazın şehrimize eski camileri ve "
     "müzeleri görmek için pek çok turist gelir. Kız kardeşim üniversitede okuyor ve doktor olmak istiyor. "
     "Her sabah erkenden kalkıyor, çay içiyor ve derslerden önce kitap okuyor. Kışın burası çok soğuk "
     "olur ve çocuklar tepeden kızakla kayarlar. Komşumuz yirmi yıldır fabrikada çalışıyor ve bütün "
     "işçileri isimleriyle tanıyor. Hafta sonu bahçede anneme yardım etmek için köye gideceğiz."},
    {"Thai", "windows-874", "windows-874", "TIS-620",
     "เมื่อวานตอนเย็นเราไปเดินเล่นริมแม่น้ำและดูพระอาทิตย์ตก "
     "ในฤดูร้อนเมืองของเรามีนักท่องเที่ยวจำนวนมากที่มาชมวัดเก่าและพิพิธภัณฑ์ "
     "พี่สาวของฉันเรียนอยู่ที่มหาวิทยาลัยและอยากเป็นหมอ "
     "ทุกเช้าเธอตื่นแต่เช้า "
     "ดื่มชาและอ่านหนังสือก่อนเข้าเรียน "
     "ในฤดูฝนฝนตกหนักมากและเด็กๆ "
     "เล่นอยู่ในบ้าน "
     "เพื่อนบ้านของเราทำงานที่โรงงานมายี่สิบปีแล้วและรู้จักคนงานทุกคน "
     "สุดสัปดาห์นี้เราจะไปเยี่ยมคุณยายที่ต่างจังหวัด"},
    {"Chinese", "windows-936", "gb18030", "GB18030",
     "中华人民共和国是一个位于东亚的国家，首都是北京。"
     "我们今天学习中文，明天继续学习历史和地理。"
     "春天到了，公园里的花都开了，很多人带着孩子出来散步。"
     "我的朋友在一家大公司工作，每天早上坐地铁上班。"
     "周末的时候，我们喜欢去图书馆看书，或者去电影院看电影。"
     "这个城市有很多好吃的饭馆，特别是火锅和饺子非常有名。"},
    {"Chinese", "windows-950", "Big5", "BIG5",
     "中華民國的首都是臺北市。"
     "我們今天學習中文，明天繼續學習歷史和地理，這是一個很好的學校。"
     "春天到了，公園裡的花都開了，很多人帶著孩子出來散步。"
     "我的朋友在一家大公司工作，每天早上坐捷運上班。"
     "週末的時候，我們喜歡去圖書館看書，或者去電影院看電影。"
     "這個城市有很多好吃的餐廳，特別是牛肉麵和小籠包非常有名。"},
    {"Japanese", "windows-31j", "Shift_JIS", "SHIFT_JIS", kJapanese},
    {"Japanese", "EUC-JP", "EUC-JP", "EUC-JP", kJapanese},
    {"Korean", "windows-949", "EUC-KR", "UHC",
     "대한민국의 수도는 서울입니다. 우리는 오늘 한국어를 공부하고 내일은 역사를 "
     "공부합니다. 봄이 오면 공원에 꽃이 피고 많은 사람들이 아이들과 함께 산책을 "
     "합니다. 제 친구는 큰 회사에서 일하고 매일 아침 지하철을 타고 출근합니다. "
     "주말에는 도서관에서 책을 읽거나 영화관에서 영화를 보는 것을 좋아합니다. 이 "
     "도시에는 맛있는 식당이 많은데, 특히 김치찌개와 불고기가 유명합니다."},
};

const LanguageText& language_text(std::string_view language, std::string_view icu) {
  return *std::find_if(std::begin(kLanguageTexts), std::end(kLanguageTexts),
                       [&](const auto& t) { return t.language == language && t.icu == icu; });
}

// A text longer than the model reads whole gets the guess that the whole text gets from
// the model, and decodes to its own text.
TEST(Detect, LongerTextsGetTheGuessOfTheWholeText) {
  Locale none("", "C");
  for (const auto& t : kLanguageTexts) {
    const std::string name = std::string(t.language) + " " + t.icu;
    const std::string short_bytes = encode_as(t.text, t.icu);
    ASSERT_FALSE(short_bytes.empty()) << name;
    EXPECT_EQ(detect(short_bytes), t.guess) << name;
    const bool pure = std::string_view(t.language) == "Chinese" || std::string_view(t.language) == "Japanese";
    for (bool plain : {false, true}) {
      if (plain && !pure) continue;
      const std::string text = document(t.text, 640 * 1024, plain);
      const std::string bytes = encode_as(text, t.icu);
      EXPECT_EQ(detect(bytes), t.guess) << name << (plain ? " without ASCII" : "");
      EXPECT_TRUE(::strcasecmp(model_over_whole(bytes).c_str(), t.model) == 0) << name;
      auto r = decode_text("long.txt", bytes);
      ASSERT_TRUE(r) << name;
      EXPECT_TRUE(*r == text) << name;
    }
  }
}

// One byte far into a long text that changes the model's mind still reaches it: 0x98 is
// no letter in windows-1251, 0xFF none in windows-1255.
TEST(Detect, ADecisiveByteFarIntoTheTextReachesTheModel) {
  struct Case {
    const char *language, *icu, *inserted, *guess, *model;
  } cases[] = {
      {"Russian", "windows-1251", "\x98", "x-mac-cyrillic", "MAC-CYRILLIC"},
      {"Hebrew", "windows-1255", "\xFF", "windows-1252", ""},
  };
  for (const auto& c : cases) {
    const LanguageText* t = &language_text(c.language, c.icu);
    std::string bytes = encode_as(document(t->text, 1 << 20, false), c.icu);
    EXPECT_EQ(detect(bytes), t->guess) << c.language;
    bytes.insert(bytes.size() * 9 / 10, c.inserted);
    EXPECT_EQ(detect(bytes), c.guess) << c.language;
    EXPECT_EQ(model_over_whole(bytes), c.model) << c.language;
  }
}

// The sample of a long double-byte text without a single ASCII byte is cut between
// characters, holds every byte value of the text, and stays near its budget.
TEST(Survey, SampleOfDoubleByteTextKeepsCharactersWhole) {
  struct Case {
    const char *language, *icu, *encoding;
    Survey::Candidate candidate;
  } cases[] = {{"Chinese", "windows-936", "GBK", Survey::kGb18030},
               {"Chinese", "windows-950", "Big5", Survey::kBig5},
               {"Japanese", "windows-31j", "Shift_JIS", Survey::kShiftJis},
               {"Japanese", "EUC-JP", "EUC-JP", Survey::kEucJp},
               {"Korean", "windows-949", "EUC-KR", Survey::kEucKr}};
  constexpr std::size_t kBudget = 64 * 1024;
  for (const auto& c : cases) {
    const LanguageText* t = &language_text(c.language, c.icu);
    const std::string bytes = encode_as(document(t->text, 1 << 20, true), c.icu);
    const Survey survey(bytes);
    EXPECT_EQ(survey.first_fault(c.candidate), Survey::kNone) << c.encoding;
    const std::string sample = survey.model_sample(kBudget);
    EXPECT_GE(sample.size(), kBudget / 2) << c.encoding;
    EXPECT_LE(sample.size(), kBudget + kBudget / 4) << c.encoding;
    auto d = Decoder::open(c.encoding);
    std::string out;
    EXPECT_FALSE(d->decode_utf8(sample, out)) << c.encoding;
    std::array<bool, 256> in_text{}, in_sample{};
    for (unsigned char b : bytes) in_text[b] = true;
    for (unsigned char b : sample) in_sample[b] = true;
    for (unsigned b = 0x80; b < 0x100; ++b) EXPECT_EQ(in_sample[b], in_text[b]) << c.encoding << " " << b;
  }
}

// What the survey counts as a fault of the structure of a region's encoding is a
// replacement of its decoder, and the fault is found wherever it lies.
TEST(Survey, FaultsAreTheDecodersReplacements) {
  struct Case {
    const char* encoding;
    std::string bytes;
    bool decodes;
  } cases[] = {
      {"Shift_JIS", "\x80\xB1\x82\xA0", true}, {"Shift_JIS", "\xA0", false}, {"Shift_JIS", "\xFD", false},
      {"Shift_JIS", "\x82 ", false},           {"Shift_JIS", "\x82", false},
      {"GBK", "\x80\xC4\xE3", true},           {"GBK", "\x81\x30\x81\x30", true}, {"GBK", "\xFF", false},
      {"GBK", "\x81\x30\x81", false},          {"GBK", "\xC4\x7F", false},
      {"Big5", "\xA4\x40", true},              {"Big5", "\x80", false},           {"Big5", "\xA4\x90", false},
      {"EUC-KR", "\xB0\xA1", true},            {"EUC-KR", "\xFF", false},         {"EUC-KR", "\xB0\x30", false},
      {"UTF-8", "\xC3\xA9\xF0\x9F\x98\x80", true}, {"UTF-8", "\xED\xA0\x80", false}, {"UTF-8", "\xC0\xAF", false},
  };
  const std::string ascii(100000, 'a');
  for (const auto& c : cases) {
    for (const std::string& bytes : {c.bytes, ascii + c.bytes}) {
      const Survey survey(bytes);
      EXPECT_EQ(survey.may_decode(c.encoding), c.decodes) << c.encoding << " " << testing::PrintToString(c.bytes);
      std::string out;
      if (std::string_view(c.encoding) == "UTF-8") {
        EXPECT_EQ(utf8::valid(bytes), c.decodes) << testing::PrintToString(c.bytes);
      } else {
        EXPECT_EQ(Decoder::open(c.encoding)->decode_utf8(bytes, out), !c.decodes)
            << c.encoding << " " << testing::PrintToString(c.bytes);
      }
    }
  }
}

// The locale's region does not turn a long Latin text double-byte.
TEST(Detect, RegionHintLeavesLongLatinText) {
  Locale l("", "zh_CN.UTF-8");
  const std::string text = document(kLanguageTexts[0].text, 640 * 1024, false);
  auto r = decode_text("long.txt", encode_as(text, "windows-1252"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r == text);
}

}  // namespace
}  // namespace wux::text_extract::encoding
