// The .xlsx workbook readers (primary and fallback): the input is cut at NUL bytes into
// the workbook part, its relationships, the shared strings, the styles and two sheets,
// which are stored in an in-memory ZIP.
#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"
#include "src/text_extract/ooxml/package.h"
#include "src/text_extract/ooxml/workbook.h"
#include "src/text_extract/ooxml/xlsx_fallback.h"
#include "support/zip_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wux::text_extract::ooxml;
  static const bool quiet = (wux::log::set_sink([](wux::log::Level, std::string_view, std::string_view) {}), true);
  (void)quiet;
  static const char* kNames[] = {"xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml",
                                 "xl/styles.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"};
  std::vector<wux::test::ZipPart> entries;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  for (const char* name : kNames) {
    const std::size_t end = std::min(input.find('\0', pos), input.size());
    entries.push_back({name, input.substr(pos, end - pos), /*store=*/true, {}});
    pos = end < input.size() ? end + 1 : end;
  }
  const std::string bytes = wux::test::make_zip(entries);
  auto pkg = Package::open(bytes);
  if (!pkg) return 0;
  (void)extract_workbook(*pkg);
  auto again = Package::open(bytes);
  if (again) (void)xlsx(*again);
  return 0;
}
