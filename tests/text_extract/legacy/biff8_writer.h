#pragma once
// A small BIFF8 workbook-stream writer for tests.
#include <cstdint>
#include <string>
#include <vector>

namespace wux::test {

std::string biff_record(std::uint16_t type, const std::string& body);

struct XlsSheet {
  std::string name;
  std::uint8_t state = 0;  // 0 visible, 1 hidden, 2 very hidden
  std::uint8_t type = 0;   // 0 worksheet/dialog, 1 macro, 2 chart, 6 module
  bool dialog = false;
  std::vector<std::string> records;  // whole records (biff_record), cells and the like
};

struct XlsBook {
  std::vector<XlsSheet> sheets;
  std::vector<std::string> strings;  // SST
  bool date1904 = false;
  bool filepass = false;
  std::vector<std::pair<std::uint16_t, std::string>> formats;  // custom FORMAT records
  std::vector<std::uint16_t> xf_formats;                       // XF i -> ifmt
  std::size_t sst_split = 0;  // when > 0, SST bytes go on in CONTINUE records of this size
};

std::string write_biff8(const XlsBook& book);

// Cell records.
std::string xls_number(std::uint16_t row, std::uint16_t col, double v, std::uint16_t xf = 0);
std::string xls_rk(std::uint16_t row, std::uint16_t col, std::uint32_t rk, std::uint16_t xf = 0);
std::string xls_label_sst(std::uint16_t row, std::uint16_t col, std::uint32_t index);
std::string xls_label(std::uint16_t row, std::uint16_t col, const std::string& latin1);
std::string xls_bool(std::uint16_t row, std::uint16_t col, bool v);
std::string xls_error(std::uint16_t row, std::uint16_t col, std::uint8_t code);
std::string xls_formula_string(std::uint16_t row, std::uint16_t col, const std::string& result);

}  // namespace wux::test
