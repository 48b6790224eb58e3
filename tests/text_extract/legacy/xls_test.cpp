/*
 * Checks the way from a binary Excel workbook to text. Most tests describe an XlsBook, which
 * write_biff8 turns into a record stream and write_cfb wraps in a compound file; extract_compound
 * then reads it back. Where a test needs bytes that the book can't describe, it builds or patches
 * the stream itself. Cells refer to strings and formats by index, so the order in which a test
 * fills those vectors matters.
 */
#include <gtest/gtest.h>

#include "src/text_extract/legacy_doc/legacy_extract.h"
#include "src/text_extract/spreadsheet/biff8.h"
#include "src/text_extract/text_extract.h"
#include "text_extract/legacy/biff8_writer.h"
#include "text_extract/legacy/cfb_writer.h"

namespace wux::text_extract::legacy {
namespace {

using namespace wux::test;

std::string xls_file(const XlsBook& book) { return write_cfb({{"Workbook", write_biff8(book)}}); }

Result<std::string> read(const XlsBook& book) { return extract_compound("book.xls", xls_file(book)); }

// RK of a whole number.
std::uint32_t rk_int(std::int32_t v) { return (static_cast<std::uint32_t>(v) << 2) | 2; }

TEST(Xls, RendersValuesOfEveryKind) {
  XlsBook b;
  b.strings = {"shared", "tab\there"};
  // Fills xf 0 to 15 with the General format, so that the ones pushed next get the indexes 16, 17
  // and 18 used by the cells below.
  b.xf_formats = std::vector<std::uint16_t>(16, 0);
  b.xf_formats.push_back(14);   // xf 16: a date
  b.xf_formats.push_back(46);   // xf 17: elapsed time
  b.xf_formats.push_back(164);  // xf 18: custom date
  b.formats = {{164, "yyyy\\-mm\\-dd"}};
  XlsSheet s{"Data"};
  // The low bits of an RK value say how to read it: 2 marks an integer and 1 a division by 100, so
  // 1234 becomes 4936 | 2 | 1 = 4939 and reads as 12.34. String index 99 lies past the two shared
  // strings, and that cell is expected to leave nothing behind.
  s.records = {xls_label_sst(0, 0, 0), xls_number(0, 1, 2.5), xls_rk(0, 2, rk_int(-7)), xls_rk(0, 3, rk_int(1234) | 1),
               xls_bool(1, 0, true), xls_error(1, 1, 0x07), xls_label(1, 2, "inline"), xls_formula_string(1, 3, "fx"),
               xls_number(2, 0, 45000.5, 16), xls_number(2, 1, 1.25, 17), xls_rk(2, 2, rk_int(45000), 18),
               xls_label_sst(2, 3, 1), xls_label_sst(2, 4, 99)};
  b.sheets.push_back(s);
  auto text = read(b);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "--- Sheet: Data ---\n"
            "shared\t2.5\t-7\t12.34\n"
            "TRUE\t#DIV/0!\tinline\tfx\n"
            "2023-03-15 12:00:00\t30:00:00\t2023-03-15\ttab here\n\n");
}

TEST(Xls, SheetKindsVisibilityAndDateSystem) {
  XlsBook b;
  b.date1904 = true;
  // Every xf is a date format, so plain numbers show which date system applies: 1462 is 1908-01-02
  // when counting from 1904.
  b.xf_formats = std::vector<std::uint16_t>(16, 14);
  XlsSheet visible{"One"};
  visible.records = {xls_number(0, 0, 1462)};
  // The second value is the visibility and the third the kind of sheet. Kinds 1 and 2 must not
  // appear in the text although they hold a cell.
  XlsSheet chart{"Chart", 0, 2};
  chart.records = {xls_number(0, 0, 1)};
  XlsSheet macro{"Macro", 0, 1};
  macro.records = {xls_number(0, 0, 1)};
  XlsSheet dialog{"Dialog"};
  // A dialog sheet has the kind of a normal worksheet and is known only by this flag.
  dialog.dialog = true;
  dialog.records = {xls_number(0, 0, 1)};
  XlsSheet hidden{"Hid", 1};
  hidden.records = {xls_label(0, 0, "h")};
  // Visibility 2, which Excel's own menu can't undo, gets the same mark as 1.
  XlsSheet very{"Very", 2};
  very.records = {xls_label(0, 0, "v")};
  XlsSheet empty{"Empty"};
  b.sheets = {visible, chart, macro, dialog, hidden, very, empty};
  auto text = read(b);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "--- Sheet: One ---\n1908-01-02\n\n"
            "--- Sheet: Hid (hidden) ---\nh\n\n"
            "--- Sheet: Very (hidden) ---\nv\n\n");
}

TEST(Xls, RangeStartsAtTheFirstUsedCell) {
  XlsBook b;
  XlsSheet s{"S"};
  // The used range is rows 4 to 5 and columns 3 to 4, so "a2" keeps one tab before it and "b" has
  // none. Records may come in any row order, and the later of two for the same cell wins.
  s.records = {xls_label(5, 3, "b"), xls_label(4, 4, "a"), xls_label(4, 4, "a2")};
  b.sheets = {s};
  auto text = read(b);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "--- Sheet: S ---\n\ta2\nb\n\n");
}

// The limit applies to the rectangle between the outermost cells, not to the cells present: two
// cells spanning 2000 x 1000 = 2,000,000 pass, while 2000 x 1001 are refused. The refusal covers
// the whole file, so the text of the first sheet isn't returned either.
TEST(Xls, CellLimitIsCheckedBeforeReading) {
  auto book_of = [](std::uint16_t last_col) {
    XlsBook b;
    XlsSheet first{"First"};
    first.records = {xls_label(0, 0, "early")};
    XlsSheet big{"Big"};
    big.records = {xls_label(0, 0, "a"), xls_label(1999, last_col, "z")};
    b.sheets = {first, big};
    return b;
  };
  auto ok = read(book_of(999));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_NE(ok->find("early"), std::string::npos);
  auto refused = read(book_of(1000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Sheet \"Big\" in the .xls file is too large to extract (2000 rows \u00d7 1001 columns). Ask the user to "
            "save it as .xlsx or CSV.");
}

TEST(Xls, BudgetEndsWithTheNoticeAndSkipsLaterSheets) {
  XlsBook b;
  b.strings = {std::string(8000, 'x')};
  XlsSheet s{"Big"};
  // 1,100 rows of 8,001 bytes pass the 8 MiB budget.
  for (std::uint16_t r = 0; r < 1100; ++r) s.records.push_back(xls_label_sst(r, 0, 0));
  b.sheets = {s, XlsSheet{"Later", 0, 0, false, {xls_label(0, 0, "later")}}};
  auto text = read(b);
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(text->ends_with(kTruncationNotice));
  EXPECT_EQ(text->find("later"), std::string::npos);
  // Leaves 100 bytes above the limit for the notice.
  EXPECT_LE(text->size(), kDocumentTextLimit + 100);
  EXPECT_TRUE(text->starts_with("--- Sheet: Big ---\nxxx"));
}

// BIFF8 repeats a flag byte where a string goes on in the next record. Neither that byte nor the
// record header may end up in the joined text.
TEST(Xls, SharedStringsContinueAcrossRecords) {
  XlsBook b;
  b.strings = {"a fairly long shared string that crosses a record edge"};
  b.sst_split = 20;
  b.sheets = {XlsSheet{"S", 0, 0, false, {xls_label_sst(0, 0, 0)}}};
  auto text = read(b);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "--- Sheet: S ---\na fairly long shared string that crosses a record edge\n\n");
}

TEST(Xls, ReaderRefusals) {
  XlsBook enc;
  enc.filepass = true;
  enc.sheets = {XlsSheet{"S"}};
  auto e = read(enc);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "The .xls file could not be read: the workbook is password-protected");
  // A lone BOF record whose version field is zero instead of 0x0600. Only the start of the message
  // is compared, which leaves the wording of the reason open.
  auto not_biff = extract_compound("x.xls", write_cfb({{"Workbook", biff_record(0x0809, std::string(16, '\0'))}}));
  ASSERT_FALSE(not_biff);
  EXPECT_TRUE(not_biff.error().starts_with("The .xls file could not be read: ")) << not_biff.error();
}

TEST(Xls, FormatDateKinds) {
  struct Case {
    const char* f;
    int kind;
  };
  // 0 is no date, 1 a date or time and 2 an elapsed time. Date letters don't count inside quotes
  // or in a colour such as [Red], and a locale prefix like [$-409] is skipped, but [h] does count
  // and selects 2.
  const Case cases[] = {{"General", 0},     {"0.00", 0},       {"yyyy-mm-dd", 1}, {"h:mm", 1},
                        {"[h]:mm:ss", 2},   {"[Red]0.00", 0},  {"\"day\" 0", 0},  {"[$-409]d-mmm", 1},
                        {"#,##0;[Red]-#", 0}, {"@", 0}};
  for (const auto& c : cases) EXPECT_EQ(spreadsheet::xls::format_date_kind(c.f), c.kind) << c.f;
}

}  // namespace
}  // namespace wux::text_extract::legacy

namespace wux::text_extract::legacy {
namespace {

TEST(Xls, OverlappingSheetsCannotMultiplyTheWork) {
  // Thousands of sheet records that all point at one big sheet: refused once the records
  // walked pass a few times the stream, instead of reading the sheet thousands of times.
  XlsBook b;
  XlsSheet big{"S"};
  // Reading this sheet once for each of the 3,001 directory entries made below would mean about 60
  // million records.
  for (std::uint16_t r = 0; r < 20000; ++r) big.records.push_back(xls_label(r, 0, ""));
  b.sheets = {big};
  std::string stream = write_biff8(b);
  // Duplicate the BOUNDSHEET record (right after the BOF) many times.
  const std::size_t at = 20;
  // Bytes 2 and 3 of a record hold its data length, low byte first; the 4 adds the header.
  const std::size_t len = 4 + (static_cast<unsigned char>(stream[at + 2]) | (static_cast<unsigned char>(stream[at + 3]) << 8));
  const std::string bs = stream.substr(at, len);
  std::string many;
  for (int i = 0; i < 3000; ++i) many += bs;
  stream.insert(at, many);
  // Every copy's offset still points at the old place: move it by the inserted length.
  for (std::size_t i = 0; i <= 3000; ++i) {
    const std::size_t off = at + i * bs.size() + 4;
    // Three bytes are enough as long as the sheet starts below 16 MiB.
    const std::uint32_t v = static_cast<unsigned char>(stream[off]) | (static_cast<unsigned char>(stream[off + 1]) << 8) |
                            (static_cast<unsigned char>(stream[off + 2]) << 16);
    put32(stream, off, v + static_cast<std::uint32_t>(many.size()));
  }
  auto r = extract_compound("x.xls", write_cfb({{"Workbook", stream}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The .xls file could not be read: the sheets' records overlap");
}

}  // namespace
}  // namespace wux::text_extract::legacy
