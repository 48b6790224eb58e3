/*
 * Checks the text drawn from spreadsheet packages along two routes. Packages built by write_xlsx
 * or by hand go through extract_package, which tries the workbook reader first and turns to the
 * fallback when that refuses; other tests call the fallback's xlsx() directly on a zip made from
 * loose parts. A Warnings object, where a test holds one, tells the routes apart: no line means
 * the reader did the work, one line means it gave up. The last group feeds the fallback's helpers,
 * the phonetic-run skip and the column parser, with small inputs of their own.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "src/text_extract/ooxml/package.h"
#include "src/text_extract/ooxml/package_extract.h"
#include "src/text_extract/ooxml/xlsx_fallback.h"
#include "src/text_extract/ooxml/xml.h"
#include "src/text_extract/text_extract.h"
#include "support/zip_writer.h"
#include "text_extract/legacy/xlsx_writer.h"

namespace wux::text_extract::ooxml {
namespace {

using test::write_xlsx;
using test::XlsxSheet;

// Collects warning messages while it is alive. The sink holds this object's address, so it must
// stay where it was built, and the destructor has to clear the sink before lines is gone. Build it
// after the package and before the extraction, so that the lines belong to the extraction alone.
struct Warnings {
  std::vector<std::string> lines;
  Warnings() {
    log::set_sink([this](log::Level l, std::string_view, std::string_view m) {
      if (l == log::Level::Warn) lines.emplace_back(m);
    });
  }
  ~Warnings() { log::set_sink(nullptr); }
};

std::string text_of(const std::string& pkg) {
  auto r = extract_package(pkg);
  EXPECT_TRUE(r) << r.error();
  if (!r || !*r) return "<none>";
  return **r;
}

// A cell's s attribute counts from 0 within cellXfs: s=1 is format 14, a date; s=2 is the custom
// 164, elapsed hours; s=3 is 22, date and time. The xf under cellStyleXfs is there to be ignored:
// counted in, it would shift each index by one and s=2 would show as a date.
const std::string kStyles =
    "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"[h]:mm\"/></numFmts>"
    "<cellStyleXfs><xf numFmtId=\"14\"/></cellStyleXfs>"
    "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf numFmtId=\"22\"/></cellXfs></styleSheet>";

TEST(XlsxReader, TypedValuesDatesAndSheetKinds) {
  const std::string data =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\"><v>3.5</v></c><c r=\"D1\" t=\"b\"><v>1</v></c>"
      "<c r=\"E1\" t=\"e\"><v>#N/A</v></c><c r=\"F1\" t=\"str\"><f>A1</f><v>fx</v></c>"
      "<c r=\"G1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r><rPh><t>ph</t></rPh></is></c></row>"
      "<row r=\"3\"><c r=\"A3\" s=\"1\"><v>45000</v></c><c s=\"2\"><v>1.25</v></c><c s=\"3\"><v>45000.5</v></c>"
      "<c t=\"d\"><v>2023-01-02T03:04:05</v></c><c><v>1E+16</v></c><c/></row>";
  const std::string pkg = write_xlsx({{"Data", "", "worksheet", data},
                                      {"Chart", "", "chartsheet", "<row><c><v>9</v></c></row>"},
                                      {"Hid", "hidden", "worksheet", "<row><c><v>1</v></c></row>"},
                                      {"Very", "veryHidden", "worksheet", "<row><c><v>2</v></c></row>"}},
                                     {"x"}, kStyles);
  Warnings w;
  EXPECT_EQ(text_of(pkg),
            "--- Sheet: Data ---\n"
            "x\t\t3.5\tTRUE\t#N/A\tfx\tinline\n"
            "2023-03-15\t30:00:00\t2023-03-15 12:00:00\t2023-01-02T03:04:05\t1e16\n\n"
            "--- Sheet: Hid (hidden) ---\n1\n\n"
            "--- Sheet: Very (hidden) ---\n2");
  // The fallback could produce some of this text as well; an empty list shows that the reader did
  // not hand over.
  EXPECT_TRUE(w.lines.empty());
}

// Day 0 is 1904-01-01 in this system. The years 1904 to 1907 have 366 + 3 * 365 = 1461 days, so
// 1462 falls on 1908-01-02.
TEST(XlsxReader, Date1904) {
  const std::string pkg = write_xlsx({{"S", "", "worksheet", "<row><c s=\"1\"><v>1462</v></c></row>"}}, {}, kStyles, true);
  EXPECT_EQ(text_of(pkg), "--- Sheet: S ---\n1908-01-02");
}

// Excel writes a second workbookPr of its own namespace inside extLst; only the
// workbook's own element sets the date system.
TEST(XlsxReader, ExtensionElementsLeaveTheDateSystemAlone) {
  const std::string ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string ext =
      "<extLst><ext uri=\"{79F54976-1DA5-4618-B147-4CDE4B953A38}\" "
      "xmlns:x14=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/main\">"
      "<x14:workbookPr defaultImageDpi=\"220\"/></ext></extLst>";
  // The extension's element carries no date1904, so taking it for the workbook's own would reset
  // the flag and turn the first case into 1904-01-01. The second case is the plain 1900 system,
  // where 1462 is that very date.
  for (const bool own : {true, false}) {
    // Written out by hand because write_xlsx has no place for an extLst after the sheets.
    const std::string wb = "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/"
                           "spreadsheetml/2006/main\" xmlns:r=\"" + ns + "\"><workbookPr" +
                           (own ? " date1904=\"1\"" : "") + "/><sheets><sheet name=\"S\" sheetId=\"1\" "
                           "r:id=\"rId1\"/></sheets>" + ext + "</workbook>";
    const std::string pkg = test::make_zip(
        {{"xl/workbook.xml", wb},
         {"xl/_rels/workbook.xml.rels",
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rId1\" Type=\"" + ns + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
          "</Relationships>"},
         {"xl/worksheets/sheet1.xml", "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/"
                                      "main\"><sheetData><row><c s=\"1\"><v>1462</v></c></row></sheetData></worksheet>"},
         {"xl/styles.xml", kStyles},
         {"[Content_Types].xml", "<Types/>"}});
    EXPECT_EQ(text_of(pkg), own ? "--- Sheet: S ---\n1908-01-02" : "--- Sheet: S ---\n1904-01-01") << own;
  }
}

// An untyped cell must hold a number for the reader, while the fallback passes its text through.
// The output shows the fallback's other habits: the heading carries no "(hidden)", and shared
// index 7 in a table of one string gives an empty cell, whose trailing tab is trimmed.
TEST(XlsxReader, RefusalGoesToTheFallbackWithOneWarning) {
  const std::string pkg = write_xlsx(
      {{"S", "hidden", "worksheet", "<row><c><v>not a number</v></c><c t=\"s\"><v>0</v></c><c t=\"s\"><v>7</v></c></row>"}},
      {"x"});
  Warnings w;
  EXPECT_EQ(text_of(pkg), "--- Sheet: S ---\nnot a number\tx");
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_TRUE(w.lines[0].starts_with("[text-extract] workbook reader failed")) << w.lines[0];
  EXPECT_NE(w.lines[0].find("not a number"), std::string::npos);
}

// The c element is not closed, so the reader and the fallback both fail. The caller gets the
// fallback's error, and the reader's failure remains as the single warning.
TEST(XlsxReader, FallbackErrorIsTheOutcome) {
  const std::string pkg = write_xlsx({{"S", "", "worksheet", "<row><c><v>1</v></row>"}});
  Warnings w;
  auto r = extract_package(pkg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The Office file contains malformed XML: ")) << r.error();
  EXPECT_EQ(w.lines.size(), 1u);
}

// Runs xlsx() without the reader in front of it, so its text is seen raw, with the two newlines
// after each sheet that extract_package does not leave at the end. The archive bytes sit in a
// static which the next call overwrites, so nothing may point into them beyond that.
Result<std::string> fallback(const std::vector<test::ZipPart>& entries) {
  static std::string keep;
  keep = test::make_zip(entries);
  auto pkg = Package::open(keep);
  WUX_TRY(pkg);
  return xlsx(*pkg);
}

std::string sheet_xml(const std::string& rows) { return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"; }

// "Lost" names a relationship that does not exist and disappears without a heading. Shared string
// 1 is empty but keeps its place, so index 2 is "a b". Indexes may have spaces or a plus sign
// around them; -1, 3 and x give empty cells that still hold their columns. For a boolean, 1 is
// TRUE and the word true is not.
TEST(XlsxFallback, CellsValuesAndColumns) {
  const std::string wb =
      "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Data\" state=\"hidden\" r:id=\"rId1\"/><sheet name=\"Lost\" "
      "r:id=\"rId9\"/></sheets></workbook>";
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>";
  const std::string sst =
      "<sst><si><t>x</t></si><si/><si><r><t>a</t></r><r><t xml:space=\"preserve\"> b</t></r><rPh><t>no</t></rPh></si></sst>";
  // Columns come from the reference or, without one, from the cell before: C2 is followed by D,
  // and an empty B9 still moves the next cell to C. ZZZ1 lies beyond the last sheet column, XFD,
  // so it and its follower are dropped and the row writes no line. ABCD1 is no valid reference, so
  // that cell takes the first column. Tabs and line breaks inside a value become spaces, which
  // keeps one row on one line.
  const std::string rows =
      "<row><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\"><v>3.5</v></c></row>"
      "<row><c r=\"C2\"><v>c</v></c><c><v>d</v></c></row>"
      "<row><c><v>a</v></c><c><v></v></c><c><v> </v></c></row>"
      "<row><c><v></v></c><c><v>b</v></c></row>"
      "<row><c t=\"b\"><v>1</v></c><c t=\"b\"><v> 1 </v></c><c t=\"b\"><v>true</v></c><c t=\"b\"/><c t=\"b\"><v>0</v></c></row>"
      "<row><c t=\"s\"><v> 2 </v></c><c t=\"s\"><v>+2</v></c><c t=\"s\"><v>-1</v></c><c t=\"s\"><v>3</v></c><c t=\"s\"><v>x</v></c><c><v>end</v></c></row>"
      "<row><c><f>SUM(A1:A2)</f><v>3</v></c><c><v>t\ta&#10;b&#13;c</v></c></row>"
      "<row><c r=\"ZZZ1\"><v>far</v></c><c><v>next</v></c></row>"
      "<row><c r=\"ABCD1\"><v>first</v></c></row>"
      "<row><c t=\"inlineStr\"><is><t>in</t><t>line</t></is></c></row>"
      "<row><c r=\"B9\"/><c><v>after</v></c></row>";
  auto r = fallback({{"xl/workbook.xml", wb},
                     {"xl/_rels/workbook.xml.rels", rels},
                     {"xl/sharedStrings.xml", sst},
                     {"xl/worksheets/sheet1.xml", sheet_xml(rows)}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            "--- Sheet: Data ---\n"
            "x\t\t3.5\n"
            "\t\tc\td\n"
            "a\n"
            "\tb\n"
            "TRUE\tTRUE\tFALSE\t\tFALSE\n"  // an empty <c/> places nothing
            "a b\ta b\t\t\t\tend\n"
            "3\tt a b c\n"
            "first\n"
            "inline\n"
            "\t\tafter\n\n");
}

// The events a reader sees past the phonetic-run skip, as "<name", "/name", "<name/" and text.
std::string past_phonetic(std::string_view doc) {
  xml::Reader r(doc);
  sheet::PhoneticRuns runs;
  std::string seen;
  for (;;) {
    auto ev = r.next();
    if (!ev) return "ERR:" + ev.error();
    // The skip must see each event first, since it counts depth from the start and end tags it
    // swallows.
    if (runs.skip(*ev)) continue;
    switch (ev->kind) {
      // A depth left above 0 at the end would mean that a run's end tag was missed and later text
      // lost.
      case xml::Kind::Eof: return runs.depth == 0 ? seen : seen + "|still in a run";
      case xml::Kind::Start: seen += "<" + std::string(ev->tag.local_name()); break;
      case xml::Kind::End: seen += "/" + std::string(xml::local_name(ev->name)); break;
      case xml::Kind::Empty: seen += "<" + std::string(ev->tag.local_name()) + "/"; break;
      case xml::Kind::Text: seen += std::string(ev->text); break;
      case xml::Kind::Ref: seen += "&" + std::string(ev->text); break;
      default: break;
    }
  }
}

// The tag is matched by its whole local name, so x:rPh counts and rPhx does not. In the nested
// case, a skip that stopped at the inner end tag would let the second c element through as well as
// the last.
TEST(XlsxPhoneticRuns, EverythingWithinARunIsLeftOut) {
  struct Case {
    std::string doc, seen;
  } cases[] = {
      {"<si><t>a</t><rPh sb=\"0\"><t>no</t></rPh><t>b</t></si>", "<si<ta/t<tb/t/si"},
      // Nested elements, a nested run, references and empty tags within a run end with it.
      {"<si><rPh><t>x<c/>&amp;</t><rPh><t>y</t></rPh><c/></rPh><c/></si>", "<si<c//si"},
      {"<x:si xmlns:x=\"n\"><x:rPh><x:t>no</x:t></x:rPh>z</x:si>", "<siz/si"},
      // An empty run holds nothing, and the text after it counts.
      {"<si><rPh/><t>a</t></si>", "<si<rPh/<ta/t/si"},
      {"<si><rPhx>k</rPhx></si>", "<si<rPhxk/rPhx/si"},
  };
  for (const auto& c : cases) EXPECT_EQ(past_phonetic(c.doc), c.seen) << c.doc;
}

// The sheet has no relationship id, so the parts are found by file name and ordered by number:
// sheet2 comes before sheet10, which sorting as text would reverse. Headings count the position
// found, not the number in the file name.
TEST(XlsFallback, NumberedPartsWhenNoSheetResolves) {
  auto r = fallback({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"A\"/></sheets></workbook>"},
                     {"xl/worksheets/sheet10.xml", sheet_xml("<row><c><v>ten</v></c></row>")},
                     {"xl/worksheets/sheet2.xml", sheet_xml("<row><c><v>two</v></c></row>")}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "--- Sheet: Sheet1 ---\ntwo\n\n--- Sheet: Sheet2 ---\nten\n\n");
}

TEST(XlsxFallback, MalformedSheetFailsTheWholeWorkbook) {
  auto r = fallback({{"xl/worksheets/sheet1.xml", sheet_xml("<row><c><v>ok</v></c></row>")},
                     {"xl/worksheets/sheet2.xml", "<worksheet><sheetData><row></sheetData>"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The Office file contains malformed XML: ")) << r.error();
}

// Two cells share one string of 5,000,000 characters, so a small sheet asks for twice that. The
// first row fits; the second is left out whole, not cut, and the later sheet gets no heading. The
// notice then closes the text.
TEST(XlsxFallback, BudgetTruncatesWithTheNotice) {
  const std::string big(5'000'000, 'x');
  auto r = fallback({{"xl/sharedStrings.xml", "<sst><si><t>" + big + "</t></si></sst>"},
                     {"xl/worksheets/sheet1.xml",
                      sheet_xml("<row><c t=\"s\"><v>0</v></c></row><row><c t=\"s\"><v>0</v></c></row>")},
                     {"xl/worksheets/sheet2.xml", sheet_xml("<row><c><v>later</v></c></row>")}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "--- Sheet: Sheet1 ---\n" + big + "\n\n" + std::string(kTruncationNotice));
}

// Letters are base-26 digits with A as 1, less one at the end: XFD is 24 * 676 + 6 * 26 + 4 - 1 =
// 16383. The parser takes up to three letters and does not stop at the sheet's width, as ZZZ
// shows; the row code has to drop such columns itself.
TEST(XlsxFallback, CellColumn) {
  struct Case {
    std::optional<std::string_view> ref;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {{"A1", 0u},        {"Z9", 25u},       {"AA1", 26u}, {"AZ1", 51u},         {"BA1", 52u},
                        {"XFD1048576", 16383u}, {"ZZZ1", 18277u}, {"a1", 0u},   {"$A$1", std::nullopt}, {"ABCD1", std::nullopt},
                        {"1", std::nullopt},    {std::nullopt, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(sheet::cell_column(c.ref), c.want) << c.ref.value_or("<none>");
}

}  // namespace
}  // namespace wux::text_extract::ooxml
