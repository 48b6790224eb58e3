#include "src/text_extract/legacy_doc/legacy_extract.h"

#include <fmt/format.h>

#include "src/text_extract/legacy_doc/compound_file.h"
#include "src/text_extract/legacy_doc/word.h"
#include "src/text_extract/spreadsheet/biff8.h"
#include "src/text_extract/spreadsheet/sheet_text.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract::legacy {

namespace ss = spreadsheet;

namespace {

Result<std::string> sheets_text(Result<ss::xls::Workbook> wb) {
  if (!wb) return Err(fmt::format("The .xls file could not be read: {}", wb.error()));
  std::string out;
  for (const auto& sheet : wb->sheets()) {
    if (sheet.kind != ss::xls::SheetKind::Worksheet) continue;
    if (out.size() > kDocumentTextLimit) break;
    auto dims = wb->dimensions(sheet.name);
    if (!dims) return Err(fmt::format("The .xls file could not be read: {}", dims.error()));
    // Checked in 64 bits before any cell of the sheet is gathered.
    const std::uint64_t rows = dims->rows(), cols = dims->cols();
    if (rows * cols > kMaxSheetCells)
      return Err(fmt::format("Sheet \"{}\" in the .xls file is too large to extract ({} rows \u00d7 {} columns). "
                             "Ask the user to save it as .xlsx or CSV.",
                             sheet.name, rows, cols));
    ss::Table table(kDocumentTextLimit - out.size());
    auto st = wb->sorted_cells(sheet.name, *dims, [&](std::uint32_t row, std::uint32_t col, ss::CellValue&& v) {
      return table.push(row - dims->first_row, col - dims->first_col, ss::format_cell(v));
    });
    if (!st) return Err(fmt::format("The .xls file could not be read: {}", st.error()));
    const bool hidden = sheet.visibility != ss::xls::Visibility::Visible;
    if (!ss::append_sheet(out, sheet.name, hidden, std::move(table))) break;
  }
  return out;
}

}  // namespace

Result<std::string> extract_xls(std::string_view bytes) { return sheets_text(ss::xls::Workbook::open(bytes)); }

Result<std::string> extract_xls_stream(std::string stream) {
  return sheets_text(ss::xls::Workbook::from_stream(std::move(stream)));
}

Result<std::string> extract_compound(std::string_view path, std::string_view bytes) {
  auto cf = compound_file::CompoundFile::open(bytes);
  if (!cf) return Err(fmt::format("The Office file appears to be corrupted: {}", cf.error()));
  if (cf->find("EncryptedPackage")) return Err(std::string(legacy_doc::kPasswordMessage));
  if (cf->streams.empty()) return Err(binary_file_message(path));
  if (cf->find("WordDocument")) return legacy_doc::extract(*cf);
  if (cf->find("Workbook")) return extract_xls(bytes);
  if (cf->find("Book")) return Err(legacy_office_message("Excel 5.0/95 workbook", ".xlsx"));
  if (cf->find("PowerPoint Document"))
    return Err(legacy_office_message("PowerPoint 97-2003 presentation (.ppt)", ".pptx"));
  return Err(binary_file_message(path));
}

}  // namespace wux::text_extract::legacy
