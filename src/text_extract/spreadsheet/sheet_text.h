#pragma once
// Worksheets as text: one-line cell texts, tab-separated rows, a marker line per sheet,
// all within the document text budget.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wux::text_extract::spreadsheet {

enum class SheetKind { Worksheet, DialogSheet, MacroSheet, ChartSheet, Module };
enum class Visibility { Visible, Hidden, VeryHidden };

enum class CellError { Div0, NA, Name, Null, Num, Ref, Value, Data };

// A point in time or a duration as the workbook stores it: days since its epoch.
struct DateTime {
  double serial = 0;
  bool duration = false;
  bool date1904 = false;
};
struct IsoDateTime {
  std::string text;
};
struct IsoDuration {
  std::string text;
};
struct Empty {};

// A cell value as the workbook readers deliver it. string_view is a string shared from
// the workbook's string table, which outlives the value.
using CellValue = std::variant<Empty, std::int64_t, double, bool, std::string, std::string_view, DateTime,
                               IsoDateTime, IsoDuration, CellError>;

// The one-line text of a value: tabs, line feeds and carriage returns become spaces.
std::string format_cell(const CellValue& value);

// The date/time text of a serial (exposed for the readers' tests).
std::string format_date_time(double serial, bool date1904);
std::string format_duration(double serial);
std::string format_float(double value);

// One worksheet's rows while its cells are read.
struct Table {
  explicit Table(std::size_t budget) : budget(budget) {}

  // Adds one rendered cell; false when it no longer fits (stop reading the sheet).
  bool push(std::uint32_t row, std::uint32_t col, std::string text);
  // Writes the pending cells as one tab-joined line.
  void flush_row();

  std::string text;
  std::vector<std::string> cells;
  std::optional<std::uint32_t> row;
  std::size_t row_bytes = 0;
  std::size_t budget = 0;
  bool truncated = false;
};

inline constexpr std::uint32_t kMaxColumns = 16384;

// Appends the sheet's block (nothing for a sheet without text) and, for a table that
// ran out of budget, the truncation notice. False: read no further sheet.
bool append_sheet(std::string& out, std::string_view name, bool hidden, Table table);

}  // namespace wux::text_extract::spreadsheet
