/*
 * Pins down how cell values and rows become the text of a sheet. format_cell turns one value into
 * a string; Table collects such strings by row and column under a byte budget, and append_sheet
 * moves a finished table into the output under its heading. A false result from push or
 * append_sheet means that the budget ran out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/text_extract/spreadsheet/sheet_text.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract::spreadsheet {
namespace {

TEST(FormatCell, RendersEachKind) {
  struct Case {
    CellValue v;
    std::string want;
  };
  // Numbers stay in plain decimals down to 0.000001 and switch to an exponent at 1e-7 and at 1e16.
  // Tabs and line breaks inside a string become spaces, because they separate cells and rows in
  // the output.
  const Case cases[] = {
      {std::int64_t{-42}, "-42"},
      {1234567.0, "1234567"},
      {0.1, "0.1"},
      {3.0, "3"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {0.00000015, "1.5e-7"},
      {1e16, "1e16"},
      {-2.5e20, "-2.5e20"},
      {0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {true, "TRUE"},
      {false, "FALSE"},
      {std::string("a\tb\nc\rd"), "a b c d"},
      {std::string_view("shared"), "shared"},
      {IsoDateTime{"2023-01-02T03:04:05"}, "2023-01-02T03:04:05"},
      {IsoDuration{"PT1H"}, "PT1H"},
      {CellError::Div0, "#DIV/0!"},
      {CellError::NA, "#N/A"},
      {CellError::Name, "#NAME?"},
      {CellError::Null, "#NULL!"},
      {CellError::Num, "#NUM!"},
      {CellError::Ref, "#REF!"},
      {CellError::Value, "#VALUE!"},
      {CellError::Data, "#DATA!"},
      {Empty{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_cell(c.v), c.want) << c.want;
}

TEST(FormatCell, DatesAndTimes) {
  struct Case {
    double serial;
    bool date1904;
    std::string want;
  };
  // Serial 60 is the 29 February 1900 that Excel counts although it never existed, so days before
  // and after it need different bases: 59 is 28 February and 61 is 1 March. Serials below 1 show
  // only a time, as 0.75 * 24 = 18 hours does.
  const Case cases[] = {
      {45000.5, false, "2023-03-15 12:00:00"},
      {45000, false, "2023-03-15"},
      {0.75, false, "18:00:00"},
      {60, false, "1900-02-29"},
      {59, false, "1900-02-28"},
      {61, false, "1900-03-01"},
      {1, false, "1900-01-01"},
      {366, false, "1900-12-31"},
      {367, false, "1901-01-01"},
      {0, true, "00:00:00"},
      {1462, true, "1908-01-02"},
      {-5, false, "00:00:00"},
      {45000.999999999, false, "2023-03-15 24:00:00"},  // rounding carries into the 24th hour
      {1.0 + (8 * 3600 + 5 * 60) / 86400.0, false, "1900-01-01 08:05:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_cell(DateTime{c.serial, false, c.date1904}), c.want) << c.serial;
}

TEST(FormatCell, SaturatedDayNumberGivesItsExactDate) {
  // 2^64 - 1 days after 1899-12-30, computed without overflow.
  EXPECT_EQ(format_cell(DateTime{1e300, false, false}), "50505469855535009-02-19");
  // The 1904 system adds 1,462 days, four years and one day here, even to the saturated number.
  EXPECT_EQ(format_cell(DateTime{1e300, false, true}), "50505469855535013-02-20");
}

TEST(FormatCell, Durations) {
  // Hours run on past a day, 1.25 * 24 = 30, and are not padded.
  EXPECT_EQ(format_cell(DateTime{1.25, true, false}), "30:00:00");
  EXPECT_EQ(format_cell(DateTime{1.5, true, false}), "36:00:00");
  EXPECT_EQ(format_cell(DateTime{90.0 / 86400, true, false}), "0:01:30");
  EXPECT_EQ(format_cell(DateTime{std::nan(""), true, false}), "0:00:00");
}

TEST(Table, PlacesCellsByColumn) {
  Table t(1000);
  EXPECT_TRUE(t.push(0, 0, "x"));
  EXPECT_TRUE(t.push(0, 2, "y"));
  EXPECT_TRUE(t.push(1, 3, "d"));
  EXPECT_TRUE(t.push(2, 0, ""));
  // The last column a sheet can have is 16383, so this cell is ignored without an error; row 2
  // then holds nothing and leaves no line.
  EXPECT_TRUE(t.push(2, 16384, "far"));
  std::string out;
  EXPECT_TRUE(append_sheet(out, "S", false, std::move(t)));
  EXPECT_EQ(out, "--- Sheet: S ---\nx\t\ty\n\t\t\td\n\n");
}

TEST(Table, OutOfOrderColumnsLineUpWhenTheRowChanges) {
  Table t(1000);
  t.push(0, 2, "b");
  t.push(0, 0, "a");
  // A row stays pending until a cell of another row arrives, so its cells may come in any order.
  EXPECT_EQ(t.text, "");
  t.push(1, 0, "");
  EXPECT_EQ(t.text, "a\t\tb\n");
}

TEST(Table, BudgetDropsTheWholeRow) {
  {
    // The two values have only 9 bytes, so the separators must count against the budget of 10 as
    // well. With no complete row, even the heading is left out.
    Table t(10);
    EXPECT_TRUE(t.push(0, 0, "12345"));
    EXPECT_FALSE(t.push(0, 1, "6789"));
    std::string out;
    EXPECT_FALSE(append_sheet(out, "S", false, std::move(t)));
    EXPECT_EQ(out, std::string(kTruncationNotice));
  }
  {
    // The finished row "ab" survives, while "12345" goes together with the refused cell of its
    // row.
    Table t(10);
    EXPECT_TRUE(t.push(0, 0, "ab"));
    EXPECT_TRUE(t.push(1, 0, "12345"));
    EXPECT_FALSE(t.push(1, 1, "6789"));
    std::string out;
    EXPECT_FALSE(append_sheet(out, "S", false, std::move(t)));
    EXPECT_EQ(out, "--- Sheet: S ---\nab\n\n" + std::string(kTruncationNotice));
  }
}

TEST(AppendSheet, HiddenMarkAndBlankSheets) {
  Table t(100);
  t.push(0, 0, "v");
  std::string out;
  append_sheet(out, "Data", true, std::move(t));
  EXPECT_EQ(out, "--- Sheet: Data (hidden) ---\nv\n\n");
  // A sheet of nothing but spaces leaves no heading, yet the result is true: later sheets may
  // still follow.
  Table blank(100);
  blank.push(0, 0, " ");
  std::string none;
  EXPECT_TRUE(append_sheet(none, "Blank", false, std::move(blank)));
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace wux::text_extract::spreadsheet
