#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/thread_name.h"
#include "base/utf8.h"

namespace wux {
namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3\xA9", "\xC3\xA9"},
      // A truncated 3-byte sequence is one subpart.
      {"\xE2\x82" "x", R + "x"},
      // C0/C1 and F5.. bytes are never lead bytes: one replacement each.
      {"\xC0\xAF", R + R},
      {"\xF5\x80", R + R},
      // Surrogate code points encoded in UTF-8 are ill-formed after the lead byte.
      {"\xED\xA0\x80", R + R + R},
      // Overlong 3-byte form.
      {"\xE0\x80\x80", R + R + R},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", R},
      {"\x80\x80", R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},
      // Past the eight-byte ASCII stride.
      {"abcdefgh\xC3\xA9", "abcdefgh\xC3\xA9"},
      {"abcdefghijklmno\x80", "abcdefghijklmno" + R},
      {"plain ascii text longer than eight", "plain ascii text longer than eight"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8::valid(c.in), c.in == c.out);
  }
  std::size_t n = 0;
  utf8::lossy("\xFF\xFE" "a\xC3", n);
  EXPECT_EQ(n, 3u);
}

TEST(Utf8, Utf16AndBoundaries) {
  EXPECT_EQ(utf8::from_utf16(u"a\xD83D\xDE00"), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8::from_utf16(std::u16string(1, char16_t(0xD800)) + u"b"), R + "b");
  EXPECT_EQ(utf8::floor_boundary("a\xE2\x82\xAC", 2), 1u);
  EXPECT_EQ(utf8::floor_boundary("a\xE2\x82\xAC", 4), 4u);
}

TEST(Utf8, AppendWritesOneToFourBytesAndReplacesWhatIsNoCharacter) {
  struct Case {
    char32_t cp;
    std::string out;
  } cases[] = {
      {0x00, std::string(1, '\0')}, {0x41, "A"}, {0x7F, "\x7F"},
      {0x80, "\xC2\x80"}, {0xE9, "\xC3\xA9"}, {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0x20AC, "\xE2\x82\xAC"}, {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"}, {0xFFFD, R}, {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      // Surrogates and values past the last code point are no characters.
      {0xD800, R}, {0xDBFF, R}, {0xDC00, R}, {0xDFFF, R}, {0x110000, R}, {0xFFFFFFFF, R},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    utf8::append(out, c.cp);
    EXPECT_EQ(out, "x" + c.out) << std::hex << static_cast<std::uint32_t>(c.cp);
    EXPECT_TRUE(utf8::valid(out));
  }
}

TEST(Utf8, SurrogatesJoinInPairsAndEachUnpairedOneIsReplaced) {
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600 = D83D DE00
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"a\xD83D\xDE00" u"b", "a" + smile + "b"},
      {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
      {u"\xD800\xDC00", "\xF0\x90\x80\x80"},
      // A high half followed by no low half: replaced, and what follows is kept.
      {u"\xD83D" u"b", R + "b"},
      {u"\xD83D\xD83D\xDE00", R + smile},
      {u"a\xD83D", "a" + R},
      // A low half with no high half before it.
      {u"\xDE00" u"a", R + "a"},
      {u"\xDE00\xD83D", R + R},
      {u"\xD83D\xDE00\xDE00", smile + R},
      {u"\xE9\x20AC", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::from_utf16(c.in), c.out) << testing::PrintToString(utf8::from_utf16(c.in));
    // The same units in pieces of one: the waiting half is carried over.
    std::string out;
    utf8::Utf16Joiner join;
    for (char16_t u : c.in) join.unit(out, u);
    join.finish(out);
    EXPECT_EQ(out, c.out);
  }
  // A pair cut between two pieces joins; the half still waiting at the end is replaced.
  std::string out;
  utf8::Utf16Joiner join;
  join.unit(out, 0xD83D);
  EXPECT_EQ(join.high, 0xD83D);
  EXPECT_EQ(out, "");
  join.unit(out, 0xDE00);
  join.unit(out, 0xD83D);
  join.finish(out);
  EXPECT_EQ(out, smile + R);
  EXPECT_EQ(join.high, 0);
}

TEST(Bytes, LittleEndianFieldsUpToTheLastByte) {
  const std::string b("\x01\x02\x03\x04\x05\x06\x07\x08\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8", 16);
  EXPECT_EQ(bytes::le16(b, 0), 0x0201u);
  EXPECT_EQ(bytes::le32(b, 0), 0x04030201u);
  EXPECT_EQ(bytes::le64(b, 0), 0x0807060504030201ull);
  // Bytes above 0x7F are not sign-extended into the bytes above them.
  EXPECT_EQ(bytes::le16(b, 8), 0xFEFFu);
  EXPECT_EQ(bytes::le32(b, 7), 0xFDFEFF08u);
  // Fields that end at the buffer's last byte, read from a view that ends there.
  const std::string_view v(b);
  EXPECT_EQ(bytes::le16(v, v.size() - 2), 0xF8F9u);
  EXPECT_EQ(bytes::le32(v, v.size() - 4), 0xF8F9FAFBu);
  EXPECT_EQ(bytes::le64(v, v.size() - 8), 0xF8F9FAFBFCFDFEFFull);
  EXPECT_EQ(bytes::le32(v.substr(3, 4), 0), 0x07060504u);
  // Eight bytes at once: a byte above 0x7F shows in the mask wherever it stands.
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  EXPECT_EQ(bytes::word8(p) & 0x8080808080808080ull, 0u);
  EXPECT_EQ(__builtin_popcountll(bytes::word8(p + 1) & 0x8080808080808080ull), 1);
  EXPECT_EQ(__builtin_popcountll(bytes::word8(p + 8) & 0x8080808080808080ull), 8);
}

TEST(OsError, SystemTextWithNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(20), "Not a directory (os error 20)");
}

TEST(Json, StrictParsing) {
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"c":2}})"));
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parse_json_strict(R"({"x":{"a":1,"a":2}})"));
  EXPECT_FALSE(parse_json("{} trailing"));
  EXPECT_TRUE(parse_json(" {} \n"));
  EXPECT_EQ(json_u64(json::parse("18446744073709551615")), 18446744073709551615ull);
  EXPECT_FALSE(json_u64(json::parse("1.0")));
  EXPECT_FALSE(json_u64(json::parse("1e3")));
  EXPECT_FALSE(json_u64(json::parse("-1")));
  EXPECT_FALSE(json_u64(json::parse("18446744073709551616")));
  EXPECT_EQ(json_i64(json::parse("-9223372036854775808")), INT64_MIN);
  EXPECT_FALSE(json_i64(json::parse("9223372036854775808")));
}

TEST(Json, TheSharedReaderRefusesWhatNoValueHoldsWithoutThrowing) {
  const std::string deep_arrays = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  deep_objects += "1" + std::string(100000, '}');
  const std::string bound = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  for (const std::string& text : {std::string("1e400"), std::string("-1e400"), std::string(R"({"width":1e400})"),
                                  std::string(R"([1,{"x":-1e400}])"), deep_arrays, deep_objects, "[" + bound + "]"}) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_FALSE(parse_json(text));
    EXPECT_FALSE(parse_ordered_json(text));
    EXPECT_FALSE(parse_json_strict(text));
  }
  EXPECT_NE(parse_json("1e400").error().find("number overflow"), std::string::npos);
  EXPECT_EQ(parse_json(deep_arrays).error(), json_too_deep_text(kJsonMaxDepth));
  // The bound itself is read; numbers the reader rounds are read as doubles.
  EXPECT_TRUE(parse_json(bound));
  EXPECT_EQ(parse_json("1e-400").value(), json(0.0));
  EXPECT_TRUE(parse_json("18446744073709551616").value().is_number_float());
  EXPECT_TRUE(parse_json("-99999999999999999999").value().is_number_float());
}

// The fast form of a lone string writes what the library's serialiser writes, byte for
// byte: every escape, bytes 0x7f and above as they are, ill-formed UTF-8 replaced.
TEST(Json, CompactStringsMatchTheLibrary) {
  const std::string pieces[] = {"plain text of some length ", "\"", "\\", "\b", "\f", "\n", "\r", "\t",
                                std::string(1, '\0'), "\x01", "\x1f", " ", "\x7f", "/", "\xC3\xA9",
                                "\xE6\x95\x8F", "\xF0\x9F\x98\x80", "\xEF\xBB\xBF", "\xFF", "\xC3",
                                "\xED\xA0\x80", "\xE6\x95", "\xC0\xAF"};
  std::vector<std::string> texts = {""};
  for (const auto& a : pieces) {
    texts.push_back(a);
    for (const auto& b : pieces) texts.push_back("12345678" + a + "abcdefgh" + b + "xyz");
  }
  for (const auto& t : texts) {
    const json j(t);
    const ordered_json o(t);
    EXPECT_EQ(dump_compact(j), j.dump(-1, ' ', false, json::error_handler_t::replace)) << t;
    EXPECT_EQ(dump_compact(o), o.dump(-1, ' ', false, ordered_json::error_handler_t::replace)) << t;
  }
  EXPECT_EQ(dump_compact(json("a\tb\xFF" "c")), "\"a\\tb\xEF\xBF\xBD" "c\"");
}

// The scan that passes plain bytes sixteen at a time stops at every escape and every
// sequence wherever it falls in a step, at the end of the text too, and behind runs of
// non-ASCII characters.
TEST(Json, CompactStringsMatchTheLibraryAtEveryPlaceOfAStep) {
  const std::string pieces[] = {"\"", "\\", "\n", "\r", "\x01", "\x1f", std::string(1, '\0'), "\x7f",
                                "\xC3\xA9", "\xE6\x95\x8F", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xFF",
                                "\xC3", "\xE6\x95", "\xED\xA0\x80", "\xE0\x80\x80", "\xF4\x90\x80\x80", "\x80"};
  const std::string cjk = "\xE4\xB8\xAD\xE6\x96\x87";
  for (const auto& piece : pieces) {
    for (std::size_t at = 0; at <= 40; ++at) {
      for (const std::string& before : {std::string(), cjk}) {
        const std::string t = before + std::string(at, 'a') + piece + std::string(40 - at, 'b') + piece;
        const std::string at_end = before + std::string(at, 'a') + piece;
        for (const auto& text : {t, at_end}) {
          const ordered_json o(text);
          ASSERT_EQ(dump_compact(o), o.dump(-1, ' ', false, ordered_json::error_handler_t::replace)) << text;
        }
      }
    }
  }
}

TEST(Base64, RoundTrip) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xFF", 2)}) {
    auto d = base64::decode(base64::encode(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(base64::encode("foobar"), "Zm9vYmFy");
  EXPECT_FALSE(base64::decode("Zm9v YmFy"));
}

TEST(ThreadName, LongNamesAreCutNotRefused) {
  std::string got;
  std::thread([&] {
    set_thread_name("a-very-long-thread-name-for-linux");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    got = buf;
  }).join();
  EXPECT_EQ(got, "a-very-long-thr");
}

}  // namespace
}  // namespace wux
