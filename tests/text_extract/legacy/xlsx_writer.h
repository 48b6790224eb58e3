#pragma once
// Workbook packages for tests, written by the tests' ZIP writer.
#include <string>
#include <vector>

namespace wux::test {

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
