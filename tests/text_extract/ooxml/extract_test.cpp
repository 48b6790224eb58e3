/*
 * Builds small Office packages in memory with make_zip, runs them through ooxml::extract_package
 * and compares the complete text that comes back. The string builders produce just enough XML for
 * one paragraph, part, slide list or relationship table, and text_of folds the three possible
 * outcomes into one string so that a table row can expect text, an error or "not an Office file".
 * Warnings do not show up in that string; LogCapture collects them through the process-wide log
 * sink and therefore has to exist before the extraction runs.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "base/log.h"
#include "src/text_extract/ooxml/package.h"
#include "src/text_extract/ooxml/package_extract.h"
#include "src/text_extract/text_extract.h"
#include "support/zip_writer.h"

namespace ooxml = wux::text_extract::ooxml;
using wux::test::docx_document;
using wux::test::make_zip;
using wux::test::ZipPart;

namespace {

// The text goes in unescaped, so a caller that wants & or < in a paragraph has to pass the entity
// itself.
std::string p(std::string_view text) { return fmt::format("<w:p><w:r><w:t>{}</w:t></w:r></w:p>", text); }

// root names both the opening and the closing tag, so the result is balanced as long as inner is.
// The broken-numbering test depends on the closing tag being the very last thing in the string.
std::string part_xml(std::string_view root, std::string_view inner) {
  return fmt::format("<w:{} {}>{}</w:{}>", root, wux::test::kW, inner, root);
}

// The prefixes are bound to the dummy names "p" and "a", so the expected slide text can only
// appear if the reader does not insist on the real namespace URIs.
std::string slide(std::string_view text) {
  return fmt::format(R"(<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree><p:sp><p:txBody>)"
                     R"(<a:p><a:r><a:t>{}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>)",
                     text);
}

// Holds the log sink for its lifetime. The sink captures this, so the object must stay where it
// was built; the mutex member already rules out copying and moving. Two captures must not overlap,
// because the sink is a single global slot.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> warnings;
  LogCapture() {
    wux::log::set_sink([this](wux::log::Level l, std::string_view target, std::string_view msg) {
      // Level and target must both match exactly, so warnings logged elsewhere cannot disturb the
      // counts a test asserts.
      if (l != wux::log::Level::Warn || target != "wux_agent_desktop_lib::text_extract::ooxml") return;
      std::lock_guard g(mu);
      // msg is only a view, so its characters are copied into the vector before the sink returns.
      warnings.emplace_back(msg);
    });
  }
  // Must run before the vector and mutex go away, or a later log call would write into a dead
  // object. It clears the sink and does not restore an earlier one.
  ~LogCapture() { wux::log::set_sink(nullptr); }
};

// extract_package returns an expected around an optional: the outer layer tells failure from
// success, the inner one tells an Office file from another archive. An Office file without text
// gives "", which stays distinct from "NOT-OFFICE".
std::string text_of(const std::string& zip) {
  auto r = ooxml::extract_package(zip);
  if (!r) return "ERR:" + r.error();
  if (!*r) return "NOT-OFFICE";
  return **r;
}

TEST(ExtractPackage, WordDocumentWithNotesHeadersAndFooters) {
  std::string zip = make_zip({
      {"[Content_Types].xml", "<Types/>"},
      {"word/document.xml", docx_document(p("Hello") + p("") + p("World  "))},
      {"word/footnotes.xml", part_xml("footnotes", "<w:footnote>" + p("Note one") + "</w:footnote>")},
      {"word/endnotes.xml", part_xml("endnotes", "<w:endnote>" + p("  ") + "</w:endnote>")},
      {"word/header2.xml", part_xml("hdr", p("Company"))},
      {"word/header1.xml", part_xml("hdr", p("Company"))},
      {"word/header10.xml", part_xml("hdr", p("Company") + p("Draft"))},
      {"word/footer1.xml", part_xml("ftr", p("Page"))},
      {"word/comments.xml", part_xml("comments", p("never read"))},
  });
  // The empty paragraph survives as a blank line, while the spaces after World go. The blank
  // endnotes produce no heading. Headers are merged line by line: "Company" occurs in three parts
  // but is printed once, and header10 adds only "Draft". The footer line follows the headers under
  // the same heading.
  EXPECT_EQ(text_of(zip),
            "Hello\n\nWorld\n\n--- Footnotes ---\nNote one\n\n--- Headers and footers ---\nCompany\nDraft\nPage");
}

TEST(ExtractPackage, KindByMainPart) {
  struct Case {
    const char* what;
    std::vector<ZipPart> parts;
    // A value starting with "ERR:" is compared as a prefix, since the XML parser's own detail
    // follows it; other values must match in full.
    std::string want;
  } cases[] = {
      {"word wins over presentation",
       {{"ppt/presentation.xml", "<p:presentation xmlns:p='p'/>"}, {"ppt/slides/slide1.xml", slide("S")},
        {"word/document.xml", docx_document(p("W"))}},
       "W"},
      {"names in other case", {{"WORD\\Document.XML", docx_document(p("W"))}}, "W"},
      {"ordinary archive", {{"notes.txt", "hello"}, {"docs/readme.md", "# x"}}, "NOT-OFFICE"},
      {"footer with malformed XML",
       {{"word/document.xml", docx_document(p("W"))}, {"word/footer1.xml", "<w:ftr><w:p></w:ftr>"}},
       "ERR:The Office file contains malformed XML: "},
      {"malformed body", {{"word/document.xml", "<w:document><w:body></w:document>"}},
       "ERR:The Office file contains malformed XML: "},
      {"empty document part", {{"word/document.xml", ""}}, ""},
  };
  // The rows fix the decision order: a word main part beats a presentation, names match in any
  // case and with backslashes, and an archive with neither main part is no error. A malformed
  // footer fails the whole extraction, unlike malformed numbering or styles, and an empty document
  // part yields empty text.
  for (const auto& c : cases) {
    std::string got = text_of(make_zip(c.parts));
    if (c.want.starts_with("ERR:")) EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
    else EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(ExtractPackage, CorruptedArchive) {
  std::string zip = make_zip({{"word/document.xml", docx_document(p("W"))}});
  // A Zip file keeps its directory at the end, so dropping the second half leaves local data that
  // nothing points to.
  zip.resize(zip.size() / 2);
  std::string got = text_of(zip);
  EXPECT_TRUE(got.starts_with("ERR:The Office file appears to be corrupted: invalid Zip archive: ")) << got;
  // Four bytes of Zip signature with nothing behind them are reported as a damaged Office file,
  // not as "NOT-OFFICE".
  EXPECT_TRUE(text_of(std::string("PK\x03\x04", 4)).starts_with("ERR:The Office file appears to be corrupted: "));
}

TEST(ExtractPackage, PartPastTheCapGivesTheSizeMessage) {
  wux::test::keep_freed_memory();
  // One byte over the limit. Repeated spaces deflate to very little, so the archive stays small
  // although the part is large.
  const std::string big(ooxml::kPartCap + 1, ' ');
  std::string zip = make_zip({{"word/document.xml", "", false, big}});
  // The size message stands alone, without the "appears to be corrupted" wording used for damaged
  // archives.
  EXPECT_EQ(text_of(zip), "ERR:" + std::string(ooxml::kTooLarge));
}

TEST(ExtractPackage, BrokenNumberingKeepsFinishedListsAndWarnsOnce) {
  std::string numbering = part_xml(
      "numbering",
      R"(<w:abstractNum w:abstractNumId="1"><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="decimal"/><w:lvlText w:val="%1."/></w:lvl></w:abstractNum>)"
      R"(<w:num w:numId="1"><w:abstractNumId w:val="1"/></w:num>)"
      R"(<w:abstractNum w:abstractNumId="2"><w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/>)");
  // Cuts exactly the 14 characters of the closing root tag, so that the mismatched tag added next
  // ends the part while abstractNum 2 is still open. Definition 1 and its instance were complete
  // by then.
  numbering.resize(numbering.size() - std::string_view("</w:numbering>").size());
  numbering += "</w:oops>";
  std::string styles = part_xml("styles", R"(<w:style w:type="paragraph" w:styleId="L"><w:numId w:val="1"/>)");
  styles += "</w:styles>";  // the style is never closed: malformed
  // Builds a paragraph that names its list instance directly, without a level.
  auto np = [](std::string_view num, std::string_view text) {
    return fmt::format(R"(<w:p><w:pPr><w:numPr><w:numId w:val="{}"/></w:numPr></w:pPr><w:r><w:t>{}</w:t></w:r></w:p>)",
                       num, text);
  };
  std::string body = np("1", "a") + np("2", "b") +
                     R"(<w:p><w:pPr><w:pStyle w:val="L"/></w:pPr><w:r><w:t>c</w:t></w:r></w:p>)";
  std::string zip = make_zip({{"word/numbering.xml", numbering},
                              {"word/styles.xml", styles},
                              {"word/document.xml", docx_document(body)}});
  // Has to be in place before text_of runs, since the warnings are logged during extraction.
  LogCapture logs;
  // "a" uses the finished list 1 and gets its label. "b" names instance 2, which was never
  // defined, and "c" relies on a style from the rejected styles part, so both keep their text and
  // lose only the label.
  EXPECT_EQ(text_of(zip), "1. a\nb\nc");
  // Fatal on purpose: the two checks below index into the vector. They also fix the order,
  // numbering before styles.
  ASSERT_EQ(logs.warnings.size(), 2u);
  EXPECT_TRUE(logs.warnings[0].starts_with("[text-extract] numbering.xml ignored: The Office file contains malformed XML: "))
      << logs.warnings[0];
  EXPECT_TRUE(logs.warnings[1].starts_with("[text-extract] styles.xml ignored: The Office file contains malformed XML: "))
      << logs.warnings[1];
}

std::string presentation(std::string_view ids) {
  return fmt::format(R"(<p:presentation xmlns:p="p" xmlns:r="r"><p:sldIdLst>{}</p:sldIdLst></p:presentation>)", ids);
}
// A list of pairs instead of a map keeps the given order. Targets are written as they would be
// relative to ppt/presentation.xml.
std::string rels(std::vector<std::pair<std::string, std::string>> targets) {
  std::string out = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (auto& [id, t] : targets) out += fmt::format(R"(<Relationship Id="{}" Type="slide" Target="{}"/>)", id, t);
  return out + "</Relationships>";
}

// Slide numbers come from the position in the slide list, not from the file name: rId3 is listed
// first, so slide3.xml becomes Slide 1, and slide2.xml at the end becomes Slide 5.
TEST(ExtractPackage, PresentationSlidesInListOrder) {
  std::string zip = make_zip({
      {"ppt/presentation.xml",
       presentation(R"(<p:sldId id="256" r:id="rId3"/><p:sldId id="257" r:id="rId1"/><p:sldId r:id="rIdNone"/>)"
                    R"(<p:sldId id="258" r:id="rIdGone"/><p:sldId id="259" r:id="rId4"/><p:sldId id="260" r:id="rId2"/>)")},
      {"ppt/_rels/presentation.xml.rels",
       rels({{"rId1", "slides/slide1.xml"}, {"rId2", "slides/slide2.xml"}, {"rId3", "slides/slide3.xml"},
             {"rId4", "slides/slide4.xml"}, {"rIdGone", "slides/slide9.xml"}})},
      {"ppt/slides/slide1.xml", slide("one")},
      {"ppt/slides/slide2.xml", slide("two")},
      {"ppt/slides/slide3.xml", slide("three")},
      {"ppt/slides/slide4.xml", slide("   ")},
      {"ppt/notesSlides/notesSlide1.xml", slide("notes are not read")},
  });
  // rIdNone has no relationship (no number); slide9 is missing and slide4 blank (each takes one).
  EXPECT_EQ(text_of(zip), "--- Slide 1 ---\nthree\n\n--- Slide 2 ---\none\n\n--- Slide 5 ---\ntwo");
}

// When no list entry resolves, the slide files themselves are used, sorted by number so that 2
// comes before 10, and counted from 1. The second round has a relationship part that lacks rId9;
// slide10.xml still appears although no relationship names it.
TEST(ExtractPackage, PresentationFallsBackToSlideFiles) {
  for (bool with_rels : {false, true}) {
    std::vector<ZipPart> parts = {{"ppt/presentation.xml", presentation(R"(<p:sldId r:id="rId9"/>)")},
                                  {"ppt/slides/slide10.xml", slide("ten")},
                                  {"ppt/slides/slide2.xml", slide("two")}};
    if (with_rels) parts.push_back({"ppt/_rels/presentation.xml.rels", rels({{"rId1", "slides/slide2.xml"}})});
    EXPECT_EQ(text_of(make_zip(parts)), "--- Slide 1 ---\ntwo\n\n--- Slide 2 ---\nten") << with_rels;
  }
}

TEST(ExtractPackage, PresentationErrors) {
  std::string bad_pres = text_of(make_zip({{"ppt/presentation.xml", "<p:presentation><p:x></p:presentation>"}}));
  EXPECT_TRUE(bad_pres.starts_with("ERR:The Office file contains malformed XML: ")) << bad_pres;
  // The slide list is empty, yet the relationship part is still parsed and its damage is an error,
  // not a reason to fall back to slide files.
  std::string bad_rels = text_of(make_zip({{"ppt/presentation.xml", presentation("")},
                                           {"ppt/_rels/presentation.xml.rels", "<Relationships><x></Relationships>"}}));
  EXPECT_TRUE(bad_rels.starts_with("ERR:The Office file contains malformed XML: ")) << bad_rels;
}

}  // namespace

