/*
 * Checks how the body XML of a word-processing document turns into plain text. The small builders
 * make runs and paragraphs, convert wraps them in a document and calls body::to_text, and tables
 * of cases compare the outcome. Numbering stays null throughout, so list labels play no part.
 * Other tests go below that call: they drive a Walker by hand or ask the symbol and toggle helpers
 * directly. The last test returns to convert with text at the edges of the character mapping and
 * with ill-formed UTF-8.
 */
#include <gtest/gtest.h>

#include "src/text_extract/ooxml/body.h"
#include "support/zip_writer.h"

namespace ooxml = wux::text_extract::ooxml;
namespace body = ooxml::body;

namespace {

// A failure comes back as text with "ERR:" in front, so a table can compare it like any other
// outcome and a failing case shows the message.
std::string convert(std::string_view inner, ooxml::numbering::Numbering* num = nullptr) {
  auto r = body::to_text(wux::test::docx_document(inner), num);
  return r ? *r : "ERR:" + r.error();
}

// Shorthands for runs.
std::string run(std::string_view text, std::string_view rpr = "") {
  std::string r = "<w:r>";
  if (!rpr.empty()) r += "<w:rPr>" + std::string(rpr) + "</w:rPr>";
  return r + "<w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r>";
}
std::string sup(std::string_view t) { return run(t, "<w:vertAlign w:val=\"superscript\"/>"); }
std::string sub(std::string_view t) { return run(t, "<w:vertAlign w:val=\"subscript\"/>"); }
std::string para(std::string_view inner) { return "<w:p>" + std::string(inner) + "</w:p>"; }

// Cells are joined by a tab and a row ends in a newline. Paragraphs within a cell are joined by a
// space and trailing spaces go, so "x" and "y " give "x y"; a tab or line feed that ends a cell
// stays. Neighbouring runs of the same script share one bracket, 2 and 3 giving ^(23). A change of
// script, a tab or the paragraph's end closes it, but a picture does not.
TEST(BodyToText, ParagraphsTablesAndRuns) {
  // Hidden runs lose their text and symbols but keep tabs and hyphens. Capitals set on the
  // paragraph mark do not reach the runs. In the Symbol font case, "a" and U+F061 both become
  // alpha, and the backquote has no counterpart and is dropped. An object counts once, whatever
  // image lies inside it. Of the alternatives in AlternateContent, Choice is taken and Fallback
  // skipped. A reference outside a text element adds nothing, and the unknown &nbsp; vanishes
  // inside one.
  struct Case {
    const char* what;
    std::string xml;
    std::string want;
  } cases[] = {
      {"paragraphs", para(run("a")) + para(run("b")), "a\nb\n"},
      {"self-closing paragraph", "<w:p/>" + para(run("a")), "a\n"},
      {"table", "<w:tbl><w:tr><w:tc>" + para(run("a")) + "</w:tc><w:tc>" + para(run("b")) + "</w:tc></w:tr></w:tbl>",
       "a\tb\n"},
      {"cell with two paragraphs", "<w:tbl><w:tr><w:tc>" + para(run("x")) + para(run("y ")) + "</w:tc></w:tr></w:tbl>",
       "x y\n"},
      {"cell keeps trailing tab and line feed",
       "<w:tbl><w:tr><w:tc>" + para(run("x") + "<w:r><w:tab/><w:br/></w:r>") + "</w:tc><w:tc>" + para(run("z")) +
           "</w:tc></w:tr></w:tbl>",
       "x\t\n\tz\n"},
      {"nested table",
       "<w:tbl><w:tr><w:tc><w:tbl><w:tr><w:tc>" + para(run("i")) + "</w:tc></w:tr></w:tbl></w:tc><w:tc>" +
           para(run("o")) + "</w:tc></w:tr></w:tbl>",
       "i\n\to\n"},
      {"superscripts", para(run("x") + sup("2") + sup("3") + run("y")), "x^(23)y\n"},
      {"super then sub", para(sup("2") + sub("i")), "^(2)_(i)\n"},
      {"paragraph ends in superscript", para(run("E = mc") + sup("2")), "E = mc^(2)\n"},
      {"tab closes script", para(sup("a") + "<w:r><w:tab/></w:r>" + run("b")), "^(a)\tb\n"},
      {"picture keeps script open", para(sup("a") + "<w:r><w:drawing><pic:pic xmlns:pic=\"p\"><x>" + run("no") +
                                          "</x></pic:pic></w:drawing></w:r>" + sup("b")),
       "^(a[image]b)\n"},
      {"caps", para(run("stra\xC3\x9F" "e", "<w:caps/>")), "STRASSE\n"},
      {"caps off", para(run("abc", "<w:caps w:val=\"0\"/>")), "abc\n"},
      {"caps False is on", para(run("abc", "<w:caps w:val=\"False\"/>")), "ABC\n"},
      {"caps in paragraph mark", para("<w:pPr><w:rPr><w:caps/></w:rPr></w:pPr>" + run("abc")), "abc\n"},
      {"hidden", para(run("a") + run("b", "<w:vanish/>") + run("c")), "ac\n"},
      {"hidden keeps tab and hyphen", para("<w:r><w:rPr><w:vanish/></w:rPr><w:t>x</w:t><w:tab/><w:noBreakHyphen/>"
                                           "<w:sym w:font=\"Symbol\" w:char=\"F0B1\"/></w:r>"),
       "\t-\n"},
      {"symbol font run", para(run("a\xEF\x81\xA1`", "<w:rFonts w:ascii=\"Symbol\" w:hAnsi=\"Symbol\"/>")),
       "\xCE\xB1\xCE\xB1\n"},
      {"symbol font by hAnsi", para(run("p", "<w:rFonts w:hAnsi=\" SYMBOL \"/>")), "\xCF\x80\n"},
      {"private use dropped, no-break space", para(run("a\xEF\x83\xA8\xC2\xA0" "b")), "a b\n"},
      {"sym", para("<w:r><w:sym w:font=\"Symbol\" w:char=\"F0B1\"/><w:sym w:font=\"Wingdings\" w:char=\"F0B1\"/>"
                   "<w:sym w:font=\"Arial\" w:char=\"263A\"/><w:sym w:font=\"Arial\" w:char=\"zz\"/></w:r>"),
       "\xC2\xB1\xE2\x98\xBA\n"},
      {"deleted text and empty del", para("<w:del/>" + run("a") + "<w:del><w:r><w:delText>gone</w:delText></w:r>"
                                          "<w:r><w:t>also</w:t></w:r></w:del>" + run("b")),
       "ab\n"},
      {"field instruction skipped", para("<w:r><w:instrText>PAGE</w:instrText></w:r>" + run("3")), "3\n"},
      {"markup compatibility fallback",
       para("<mc:AlternateContent xmlns:mc=\"m\"><mc:Choice>" + run("new") + "</mc:Choice><mc:Fallback>" + run("old") +
            "</mc:Fallback></mc:AlternateContent>"),
       "new\n"},
      {"object and imagedata", para("<w:r><w:object><v:imagedata xmlns:v=\"v\"/></w:object><v:imagedata xmlns:v=\"v\"/></w:r>"),
       "[embedded object][image]\n"},
      {"breaks", para("<w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:cr/></w:r>"), "a\nb\n\n"},
      {"references in and out of text", para("<w:r><w:t>a&amp;b&#x41;&nbsp;</w:t></w:r>") + "&amp;", "a&bA\n"},
      {"drawingml runs",
       "<a:p xmlns:a=\"a\"><a:r><a:rPr baseline=\"30000\"/><a:t>sup</a:t></a:r><a:r><a:rPr baseline=\"-25000\"/>"
       "<a:t>sub</a:t></a:r><a:r><a:rPr cap=\"small\"/><a:t>s</a:t></a:r><a:r><a:rPr cap=\"all\"/><a:t>c</a:t></a:r>"
       "<a:r><a:rPr><a:latin typeface=\"Symbol\"/></a:rPr><a:t>b</a:t></a:r></a:p>",
       "^(sup)_(sub)sC\xCE\xB2\n"},
      {"inline equation", para(run("x = ") + "<m:oMath><m:f><m:num><m:r><m:t>1</m:t></m:r></m:num><m:den><m:r>"
                                             "<m:t>2</m:t></m:r></m:den></m:f></m:oMath>" + run("!")),
       "x = 1/2!\n"},
      {"empty equation", para(run("a") + "<m:oMath/>"), "a\n"},
      {"equation in deleted text", para("<w:del><m:oMath><m:r><m:t>q</m:t></m:r></m:oMath></w:del>" + run("a")), "a\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.xml), c.want) << c.what;
}

// Input that stops inside ordinary elements still yields the text so far, without a newline
// because the paragraph did not end. An equation has to be complete before it can be laid out, so
// an open one is an error.
TEST(BodyToText, EndOfInputInsideElementsAndEquations) {
  auto open = body::to_text("<w:document><w:p><w:r><w:t>cut", nullptr);
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, "cut");
  auto eq = body::to_text("<w:p><m:oMath><m:r><m:t>x", nullptr);
  ASSERT_FALSE(eq);
  EXPECT_EQ(eq.error(), "unterminated math element");
}

// Unlike input that merely stops, an end tag that closes the wrong element fails the conversion.
TEST(BodyToText, MismatchedEndTagIsMalformed) {
  std::string got = convert("<w:p><w:r></w:p>");
  EXPECT_TRUE(got.starts_with("ERR:The Office file contains malformed XML: ")) << got;
}

// The self-closing tags must not deepen the skip: they have no end tag to undo it, and the "k"
// after the block would be lost.
TEST(BodyToText, SkippedSubtreesNestAndEndWithTheirTag) {
  // Nested start tags deepen the skip; the text after the deleted block is kept.
  EXPECT_EQ(convert(para("<w:del><w:r><w:t>a</w:t><w:t/></w:r><w:x><w:y/></w:x></w:del>" + run("k"))), "k\n");
}

// The level must fit 0 to 255, with a plus sign allowed; 256 and -1 leave it unset. In the last
// case the start of the second paragraph clears the level, so it cannot leak from one paragraph
// into the next.
TEST(BodyWalker, IlvlRecordedOnlyInsideParagraphProperties) {
  struct Case {
    const char* xml;
    bool has;
    int level;
  } cases[] = {
      {"<w:p><w:pPr><w:ilvl w:val=\"3\"/></w:pPr>", true, 3},
      {"<w:p><w:pPr><w:ilvl w:val=\"+3\"/></w:pPr>", true, 3},
      {"<w:p><w:ilvl w:val=\"3\"/>", false, 0},
      {"<w:p><w:pPr><w:ilvl w:val=\"256\"/></w:pPr>", false, 0},
      {"<w:p><w:pPr><w:ilvl w:val=\"-1\"/></w:pPr>", false, 0},
      {"<w:p><w:pPr><w:ilvl w:val=\"2\"/></w:pPr></w:p><w:p>", false, 0},
  };
  for (const auto& c : cases) {
    body::Walker w;
    ooxml::xml::Reader r(c.xml);
    // The fragments leave elements open, so the loop ends on an error as well as on the end of
    // input.
    for (auto ev = r.next(); ev && ev->kind != ooxml::xml::Kind::Eof; ev = r.next()) {
      // The walker is told of starts alone, so leaving the paragraph properties has to be done by
      // hand below through in_ppr.
      if (ev->kind == ooxml::xml::Kind::Start) w.start(ev->tag, false);
      else if (ev->kind == ooxml::xml::Kind::Empty) w.start(ev->tag, true);
      else if (ev->kind == ooxml::xml::Kind::End && ooxml::xml::local_name(ev->name) == "pPr") w.in_ppr = false;
    }
    EXPECT_EQ(w.has_ilvl, c.has) << c.xml;
    // Without has_ilvl the level carries no meaning, so it is compared just where one is expected.
    if (c.has) {
      EXPECT_EQ(w.ilvl, c.level) << c.xml;
    }
  }
}

// With the Symbol flag, codes in the F000 private range count by their low byte, so 0xF0B1 and
// 0xB1 both give the plus-minus sign; codes without an entry give nothing. Without the flag a code
// stands for itself, except private use, surrogates such as 0xD800 and values above 0x10FFFF.
TEST(SymbolChar, Table) {
  struct Case {
    std::uint32_t code;
    bool symbol;
    std::optional<char32_t> want;
  } cases[] = {
      {0xF0B1, true, U'\u00B1'}, {0xB1, true, U'\u00B1'},   {0x61, true, U'\u03B1'},  {0x60, true, std::nullopt},
      {0x1F, true, std::nullopt}, {0x263A, true, std::nullopt}, {0xA0, true, U'\u20AC'},
      {0xF0B1, false, std::nullopt}, {0x263A, false, U'\u263A'}, {0xD800, false, std::nullopt},
      {0x110000, false, std::nullopt}, {0x41, false, U'A'},
  };
  for (const auto& c : cases) EXPECT_EQ(body::symbol_char(c.code, c.symbol), c.want) << std::hex << c.code;
}

// A toggle is on by its mere presence. Just the exact values 0, off and false turn it off; case
// counts, so "Off" leaves it on, as does an empty value.
TEST(ToggleOn, Table) {
  struct Case {
    const char* tag;
    bool want;
  } cases[] = {{"<w:b/>", true},           {"<w:b w:val=\"0\"/>", false}, {"<w:b w:val=\"off\"/>", false},
               {"<w:b w:val=\"false\"/>", false}, {"<w:b w:val=\"\"/>", true}, {"<w:b w:val=\"1\"/>", true},
               {"<w:b w:val=\"Off\"/>", true}};
  for (const auto& c : cases) {
    ooxml::xml::Reader r(c.tag);
    auto ev = r.next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(body::toggle_on(ev->tag), c.want) << c.tag;
  }
}

}  // namespace

namespace {

// U+F01F and U+F100 lie just outside the dropped range and stay, while U+F020, U+F040 and U+F0FF
// go. The narrow leads E0, ED, F0 and F4 allow fewer second bytes than others; their valid
// characters, such as U+D7FF and U+10FFFF, must pass unchanged.
TEST(BodyToText, RunTextKeepsOrMapsEachCharacterWithoutMarks) {
  // Spans of text are copied whole, so every character at the edge of what is mapped
  // (U+00A0 to a space, U+F020..U+F0FF dropped) and every ill-formed byte must still be
  // seen one by one, also at the end of a run.
  struct Case {
    const char* what;
    std::string text;
    // One U+FFFD replaces each longest piece that could still begin a character. ED A0 80 gives
    // three, because A0 may not follow ED and no byte fits the next; E4 B8 is a good beginning cut
    // short and gives one.
    std::string want;
  } cases[] = {
      {"ascii and CJK", "ab \xE4\xB8\xAD\xE6\x96\x87 cd", "ab \xE4\xB8\xAD\xE6\x96\x87 cd"},
      {"no-break space and its neighbours", "\xC2\x9F\xC2\xA0\xC2\xA1", "\xC2\x9F \xC2\xA1"},
      {"no-break space last", "x\xC2\xA0", "x "},
      {"private use edges", "\xEF\x80\x9F|\xEF\x80\xA0|\xEF\x81\x80|\xEF\x83\xBF|\xEF\x84\x80",
       "\xEF\x80\x9F||||\xEF\x84\x80"},
      {"private use last", "a\xEF\x80\xA0", "a"},
      {"narrow leads", "\xE0\xA0\x80\xED\x9F\xBF\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xE0\xA0\x80\xED\x9F\xBF\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut three-byte character at the end", "a\xE4\xB8", "a\xEF\xBF\xBD"},
      {"cut two-byte character at the end", "a\xC3", "a\xEF\xBF\xBD"},
      {"lead without continuation", "\xE4" "a\xC3" "b", "\xEF\xBF\xBD" "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    // The run's end tag follows the text directly, so a character cut short must be settled at the
    // end of the span and not wait for more bytes.
    EXPECT_EQ(convert(para(run(c.text))), c.want + "\n") << c.what;
    // Split by a reference, the text arrives as two runs of text around it.
    EXPECT_EQ(convert(para(run(c.text + "&amp;" + c.text))), c.want + "&" + c.want + "\n") << c.what;
  }
}

}  // namespace
