// The RTF reader.
#include <gtest/gtest.h>

#include <string>

#include "src/text_extract/rtf.h"
#include "src/text_extract/text_extract.h"
#include "text_extract/fuzz_seeds.h"

namespace wux::text_extract::rtf {
namespace {

TEST(Rtf, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"{\\rtf1 Hello\\par World} trailing", "Hello\nWorld"},
      {"{\\rtf1{\\*\\generator X;}{\\*\\custom Y}Z}", "Z"},
      {"{\\rtf1{\\custom Y}Z}", "YZ"},
      {"{\\rtf1 {\\field{\\*\\fldinst HYPERLINK x}{\\fldrslt link}}}", "link"},
      {"{\\rtf1 A\\cell B\\cell\\row}", "A\tB"},
      {"{\\rtf1 A\\cell B\\cell\\row C}", "A\tB\nC"},
      {"{\\rtf1 \\u8364?}", "\xE2\x82\xAC"},
      {"{\\rtf1 \\uc0\\u8364 x}", "\xE2\x82\xACx"},
      {"{\\rtf1 \\uc2\\u8364 ab c}", "\xE2\x82\xAC c"},
      {"{\\rtf1 \\u-3913?}", "\xEF\x82\xB7"},  // negative parameters wrap to 16 bits
      {"{\\rtf1 caf\\'e9}", "caf\xC3\xA9"},
      {"{\\rtf1{\\fonttbl{\\f0\\fcharset134 SimSun;}}\\f0 \\'c4\\'e3}", "\xE4\xBD\xA0"},
      {"{\\rtf1\\ansi\\ansicpg1251 \\'c4}", "\xD0\x94"},
      {"{\\rtf1{\\fonttbl{\\f1 Symbol;}}{\\f1 a\\'b7}}", "\xCE\xB1\xE2\x80\xA2"},
      {"{\\rtf1{\\fonttbl{\\f1 \\fcharset2 Wingdings;}}A{\\f1 xyz}B}", "AB"},
      {"{\\rtf1 x{\\super 2}}", "x^(2)"},
      {"{\\rtf1 H{\\sub 2}O}", "H_(2)O"},
      {"{\\rtf1 Body{\\footnote Note text} more}", "Body more\n\n--- Footnotes ---\nNote text"},
      {"{\\rtf1 a{\\v hidden}b{\\deleted old}c}", "abc"},
      {"{\\rtf1 a\\v b\\v0 c}", "ac"},
      {"{\\rtf1 \\'e9\\~x}", "\xC3\xA9 x"},
      {"{\\rtf1 unterminated {\\b bold", "unterminated bold"},
      {"{\\rtf1 a\\emdash b\\bullet\\lquote q\\rquote}", "a\xE2\x80\x94" "b\xE2\x80\xA2\xE2\x80\x98q\xE2\x80\x99"},
      {"{\\rtf1 \\{\\}\\\\ \\_x}", "{}\\ -x"},
      {"{\\rtf1 a\\\nb}", "a\nb"},
      {"{\\rtf1 a\\'zzb}", "ab"},
      {"{\\rtf1 a\\bin3 {}}b}", "ab"},
      {"{\\rtf1 a\\bin999 xx}", "a"},
      {"{\\rtf1 x\\", "x"},
      {"{\\rtf1 a\\par\\par\\par\\par\\par b}", "a\n\n\nb"},
      {"{\\rtf1 {\\info{\\title T}}{\\header H}{\\colortbl;\\red0;}Text}", "Text"},
      {"{\\rtf1 a\\u12345678901 b}", "ab"},  // an out-of-range parameter is no parameter
      {"{\\rtf1 {\\*\\shptxt kept}}", "kept"},
      {"{\\rtf1 } after", ""},
      {"{\\rtf1 a}}b", "a"},
      {"{\\rtf1 x\\super 2\\nosupersub y\\sub 3\\plain z}", "x^(2)y_(3)z"},
      {"{\\rtf1 caf\\'e9\\par}", "caf\xC3\xA9"},
      {"{\\rtf1 a\\tab b\\line c\\'a0d}", "a\tb\nc d"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(extract_text(c.in), c.out) << c.in;
    // The check above does not stop the loop, so the input of a failing row is passed on as a seed
    // too.
    test::write_rtf_fuzz_seed(c.in);
  }
}

// Characters outside the BMP come as two \u surrogate halves, which may be split
// between the body and a footnote, or left unpaired.
TEST(Rtf, SurrogateHalves) {
  // The halves are written as negative numbers: -10179 is 0xD83D and -8694 is 0xDE0A, together
  // U+1F60A. A half that finds no partner becomes U+FFFD. After two high halves and a low one, the
  // first is replaced and the second pairs. Body and footnote are separate outputs, so halves do
  // not pair across them.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"{\\rtf1 \\u-10179?\\u-8694?}", "\xF0\x9F\x98\x8A"},
      {"{\\rtf1 \\u-10179?x}", "\xEF\xBF\xBDx"},
      {"{\\rtf1 \\u-8694?x}", "\xEF\xBF\xBDx"},
      {"{\\rtf1 \\u-10179?\\u-10179?\\u-8694?}", "\xEF\xBF\xBD\xF0\x9F\x98\x8A"},
      {"{\\rtf1 x\\u-10179?}", "x\xEF\xBF\xBD"},
      // The tab before an unpaired half is not the row's last character.
      {"{\\rtf1 a\\cell\\u-10179?\\row}", "a\t\xEF\xBF\xBD"},
      {"{\\rtf1 \\u-10179?{\\footnote \\u-8694?}}", "\xEF\xBF\xBD\n\n--- Footnotes ---\n\xEF\xBF\xBD"},
      {"{\\rtf1 {\\super \\u-10179?}}", "^(\xEF\xBF\xBD)"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(extract_text(c.in), c.out) << c.in;
    test::write_rtf_fuzz_seed(c.in);
  }
}

// Runs of plain text, skipped destinations and control words read in bulk.
TEST(Rtf, RunsAndWords) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"{\\rtf1 ab\r\ncd}", "abcd"},
      {"{\\rtf1 a{\\v h\xE9\r\nd\\'e9}b}", "ab"},
      {"{\\rtf1 {\\pict 0123\\{ab\\}c\xFF}x}", "x"},
      {"{\\rtf1 \\uc3\\u8364 abcdef}", "\xE2\x82\xAC" "def"},
      {"{\\rtf1 \\uc3\\u8364 a\\'e9bcd}", "\xE2\x82\xAC" "cd"},
      // Words that only begin like known ones do nothing.
      {"{\\rtf1 a\\pard b\\pars c\\u d}", "abcd"},
      {"{\\rtf1 {\\colorschememappingx y}{\\infox z}.}", "yz."},
      {"{\\rtf1 {\\*\\fldrslt r}{\\*\\par p}{\\*\\emdash e}.}", "r."},
      // A font defined after it was chosen applies from then on.
      {"{\\rtf1\\f1 a{\\fonttbl{\\f1 Symbol;}}b}", "a\xCE\xB2"},
      {"{\\rtf1{\\fonttbl{\\f1 Symbol;}{\\f2 Arial;}}\\f1 ab\\f2 ab{\\f1 a}b}", "\xCE\xB1\xCE\xB2" "ab\xCE\xB1" "b"},
      {"{\\rtf1 a\x01\tb}", "a\x01\tb"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(extract_text(c.in), c.out) << c.in;
    test::write_rtf_fuzz_seed(c.in);
  }
}

// A reader that called itself for each group could run out of stack at this depth, so nesting must
// not cost a call per level.
TEST(Rtf, HostileNestingStaysBounded) {
  std::string deep = "{\\rtf1 ";
  for (int i = 0; i < 200000; ++i) deep += "{";
  deep += "x";
  for (int i = 0; i < 200000; ++i) deep += "}";
  // This letter shows that the closes were counted exactly. If deep opens were ignored but their
  // closes were not, the outer group would end early and the y would be lost as trailing text.
  deep += "y}";
  EXPECT_EQ(extract_text(deep), "xy");
  // Unbalanced opens to the end of the data.
  EXPECT_EQ(extract_text("{\\rtf1 a" + std::string(100000, '{') + "b"), "ab");
}

// An open superscript is closed before a paragraph break or a tab and opened again for the text
// after it, so a pair of brackets never spans two lines or cells. The end of the group closes the
// last one.
TEST(Rtf, SuperscriptClosesAtGroupEndAndBreaks) {
  EXPECT_EQ(extract_text("{\\rtf1 {\\super 2\\par 3}}"), "^(2)\n^(3)");
  EXPECT_EQ(extract_text("{\\rtf1 a{\\super b\\tab c}}"), "a^(b)\t^(c)");
}

}  // namespace
}  // namespace wux::text_extract::rtf
