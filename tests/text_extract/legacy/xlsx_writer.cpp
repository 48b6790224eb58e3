/*
 * Builds a small workbook package in memory by joining XML strings and zipping them. One pass over
 * the sheets writes three things that must agree: the sheet entry, its relationship and the part
 * itself, tied by the same id and path. Nothing is escaped, so names, rows and strings must
 * already be valid inside XML, and a test can pass broken rows on purpose.
 */
#include "text_extract/legacy/xlsx_writer.h"

#include "support/zip_writer.h"

namespace wux::test {

std::string write_xlsx(const std::vector<XlsxSheet>& sheets, const std::vector<std::string>& shared,
                       const std::string& styles, bool date1904) {
  const std::string ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string wb = "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                   "xmlns:r=\"" + ns + "\"><workbookPr" + (date1904 ? " date1904=\"1\"" : "") + "/><sheets>";
  std::string rels = "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<ZipPart> entries;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const auto& s = sheets[i];
    const std::string id = "rId" + std::to_string(i + 1);
    const std::string folder = s.type == "chartsheet" ? "chartsheets" : "worksheets";
    // The number runs across both folders: a chart sheet in second place is
    // chartsheets/sheet2.xml, and the worksheet after it is worksheets/sheet3.xml.
    const std::string file = folder + "/sheet" + std::to_string(i + 1) + ".xml";
    wb += "<sheet name=\"" + s.name + "\" sheetId=\"" + std::to_string(i + 1) + "\"" +
          (s.state.empty() ? "" : " state=\"" + s.state + "\"") + " r:id=\"" + id + "\"/>";
    rels += "<Relationship Id=\"" + id + "\" Type=\"" + ns + "/" + s.type + "\" Target=\"" + file + "\"/>";
    entries.push_back({"xl/" + file, "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/"
                                     "spreadsheetml/2006/main\"><sheetData>" + s.sheet_data + "</sheetData></worksheet>"});
  }
  wb += "</sheets></workbook>";
  rels += "</Relationships>";
  entries.push_back({"xl/workbook.xml", wb});
  entries.push_back({"xl/_rels/workbook.xml.rels", rels});
  if (!shared.empty()) {
    std::string sst = "<?xml version=\"1.0\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    // A string that starts with <si goes in untouched, which allows rich text or phonetic runs;
    // others are wrapped. Its position is the index that cells refer to.
    for (const auto& s : shared) sst += s.starts_with("<si") ? s : "<si><t>" + s + "</t></si>";
    entries.push_back({"xl/sharedStrings.xml", sst + "</sst>"});
  }
  if (!styles.empty()) entries.push_back({"xl/styles.xml", styles});
  entries.push_back({"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"});
  return make_zip(entries);
}

}  // namespace wux::test
