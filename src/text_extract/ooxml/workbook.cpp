/*
 * Extracts a workbook with the full reader first and turns to the plain sheet XML reader if that
 * fails. The first attempt builds its text in a local string, so a failure on a late sheet
 * discards the earlier ones and the fallback starts with empty output.
 */
#include "src/text_extract/ooxml/workbook.h"

#include "base/log.h"
#include "src/text_extract/ooxml/xlsx_fallback.h"
#include "src/text_extract/ooxml/xlsx_reader.h"
#include "src/text_extract/spreadsheet/sheet_text.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract::ooxml {
namespace {

namespace ss = spreadsheet;
constexpr std::string_view kTarget = "wux_agent_desktop_lib::text_extract::ooxml";

// The workbook reader's text, or its error text (which sends the workbook to the fallback).
Result<std::string> primary(Package& pkg) {
  auto wb = xlsx_reader::Workbook::open(pkg);
  WUX_TRY(wb);
  std::string out;
  for (const auto& sheet : wb->sheets()) {
    if (sheet.kind != ss::SheetKind::Worksheet) continue;
    if (out.size() > kDocumentTextLimit) break;
    // The subtraction cannot wrap, because the check above has left the loop once out is longer
    // than the limit.
    ss::Table table(kDocumentTextLimit - out.size());
    auto st = wb->cells(pkg, sheet.name, [&](std::uint32_t row, std::uint32_t col, ss::CellValue&& v) {
      return table.push(row, col, ss::format_cell(v));
    });
    WUX_TRY(st);
    // A false result ends the whole workbook, not just this sheet.
    if (!ss::append_sheet(out, sheet.name, sheet.visibility != ss::Visibility::Visible, std::move(table))) break;
  }
  return out;
}

}  // namespace

Result<std::string> extract_workbook(Package& pkg) {
  auto text = primary(pkg);
  if (text) return text;
  log::warn(kTarget, "[text-extract] workbook reader failed, falling back to the sheet XML reader: {}",
            text.error());
  return xlsx(pkg);
}

}  // namespace wux::text_extract::ooxml
