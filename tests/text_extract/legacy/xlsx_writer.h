#pragma once
// ZIP packages for tests, written with libzip from (name, content) pairs.
#include <string>
#include <utility>
#include <vector>

namespace wux::test {

std::string write_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// A workbook package: sheets are (name, state, rel type suffix, sheet XML body of <sheetData>).
struct XlsxSheet {
  std::string name;
  std::string state;  // "", "hidden", "veryHidden"
  std::string type = "worksheet";
  std::string sheet_data;  // the rows inside <sheetData>
};
std::string write_xlsx(const std::vector<XlsxSheet>& sheets, const std::vector<std::string>& shared = {},
                       const std::string& styles = "", bool date1904 = false);

}  // namespace wux::test
