#pragma once
// The workbook reader for .xlsx packages: the sheet list with kind and visibility, and
// each worksheet's cells as typed values (numbers, shared and inline strings, booleans,
// errors, dates as serials with the workbook's date system).
//
// Our own reader: the sheet text needs exactly these kinds, and any value it cannot type
// is a refusal that sends the workbook to the fallback reader.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/text_extract/ooxml/package.h"
#include "src/text_extract/spreadsheet/sheet_text.h"

namespace wux::text_extract::ooxml::xlsx_reader {

struct Sheet {
  std::string name;
  spreadsheet::SheetKind kind = spreadsheet::SheetKind::Worksheet;
  spreadsheet::Visibility visibility = spreadsheet::Visibility::Visible;
  std::string part;
};

// (row, column, value) -> false to stop; rows and columns are 0-based.
using CellSink = std::function<bool(std::uint32_t, std::uint32_t, spreadsheet::CellValue&&)>;

class Workbook {
 public:
  // Reads the workbook part, its relationships, the styles and the shared strings.
  static Result<Workbook> open(Package& pkg);

  const std::vector<Sheet>& sheets() const { return sheets_; }
  // Streams the cells of the first sheet of that name in document order.
  Status cells(Package& pkg, std::string_view sheet, const CellSink& sink) const;
  bool date1904() const { return date1904_; }

 private:
  std::vector<Sheet> sheets_;
  std::vector<std::string> strings_;
  std::vector<int> xf_date_kind_;  // per cell format: 0 number, 1 date, 2 duration
  bool date1904_ = false;
};

// "B12" -> (11, 1); nothing when it is no cell reference.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_reference(std::string_view ref);

}  // namespace wux::text_extract::ooxml::xlsx_reader
