#pragma once
// Excel 97-2003 (BIFF8) workbooks read from the whole file in memory.
//
// Our own reader: the sheet text needs sheet kinds and visibility, booleans, error
// codes, and date cells as serials with their 1900/1904 system, which no packaged
// reader exposes as such.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/text_extract/spreadsheet/sheet_text.h"

namespace wux::text_extract::spreadsheet::xls {

using spreadsheet::SheetKind;
using spreadsheet::Visibility;

struct SheetInfo {
  std::string name;
  SheetKind kind = SheetKind::Worksheet;
  Visibility visibility = Visibility::Visible;
  std::uint32_t offset = 0;  // the sheet's BOF in the workbook stream
};

// The used range: first and last cell holding a value.
struct Dimensions {
  bool empty = true;
  bool ordered = true;  // the cells come in strictly row-major order
  std::uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;
  std::uint64_t rows() const { return empty ? 0 : std::uint64_t{last_row} - first_row + 1; }
  std::uint64_t cols() const { return empty ? 0 : std::uint64_t{last_col} - first_col + 1; }
};

struct Cell {
  std::uint32_t row = 0, col = 0;
  CellValue value;  // string_views point into the workbook's string table
};

class Workbook {
 public:
  // Reads the compound file and its "Workbook" stream.
  static Result<Workbook> open(std::string_view file_bytes);
  // Parses a bare workbook stream.
  static Result<Workbook> from_stream(std::string stream);

  const std::vector<SheetInfo>& sheets() const { return sheets_; }
  // The first sheet of that name: its used range.
  Result<Dimensions> dimensions(std::string_view sheet) const;
  // Its value cells in row-major order, one per position (a later record wins).
  Result<std::vector<Cell>> cells(std::string_view sheet) const;
  // The same handed to `sink` one by one (false: stop); cells already in order are
  // streamed without being gathered. `dims` is what dimensions() gave for the sheet.
  Status sorted_cells(std::string_view sheet, const Dimensions& dims,
                      const std::function<bool(std::uint32_t, std::uint32_t, CellValue&&)>& sink) const;
  bool date1904() const { return date1904_; }

 private:
  Status parse_globals();
  const SheetInfo* find_sheet(std::string_view name) const;
  template <class F>
  Status each_cell(const SheetInfo& sheet, F&& f) const;
  int date_kind(std::uint16_t xf) const;  // 0 number, 1 date, 2 duration

  std::string_view stream() const { return owned_ ? std::string_view(storage_) : external_; }

  std::string storage_;
  std::string_view external_;
  // Record bytes walked in sheet substreams so far; sheets whose records overlap cannot
  // make reading cost more than a few passes over the stream.
  mutable std::uint64_t walked_ = 0;  // a slice of the caller's file bytes
  bool owned_ = false;
  std::vector<SheetInfo> sheets_;
  std::vector<std::string> sst_;
  std::vector<std::uint16_t> xf_formats_;
  std::vector<std::pair<std::uint16_t, int>> custom_formats_;  // ifmt -> date kind
  bool date1904_ = false;
};

// Date kind of a number format string: 0 number, 1 date/time, 2 elapsed time.
int format_date_kind(std::string_view format);
// The same for the built-in format ids.
int builtin_date_kind(std::uint32_t ifmt);

}  // namespace wux::text_extract::spreadsheet::xls
