// The .xlsx workbook readers (primary and fallback): the input is cut at NUL bytes into
// the workbook part, its relationships, the shared strings, the styles and two sheets,
// which are stored in an in-memory ZIP.
#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"
#include "src/text_extract/ooxml/package.h"
#include "src/text_extract/ooxml/workbook.h"
#include "src/text_extract/ooxml/xlsx_fallback.h"

namespace {

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!z) {
    zip_source_free(src);
    return {};
  }
  zip_source_keep(src);
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    const zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    if (i >= 0) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  zip_close(z);
  std::string out;
  if (zip_source_open(src) == 0) {
    zip_source_seek(src, 0, SEEK_END);
    const zip_int64_t n = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    out.resize(static_cast<std::size_t>(n));
    zip_source_read(src, out.data(), static_cast<zip_uint64_t>(n));
    zip_source_close(src);
  }
  zip_source_free(src);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wux::text_extract::ooxml;
  static const bool quiet = (wux::log::set_sink([](wux::log::Level, std::string_view, std::string_view) {}), true);
  (void)quiet;
  static const char* kNames[] = {"xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml",
                                 "xl/styles.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"};
  std::vector<std::pair<std::string, std::string>> entries;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  for (const char* name : kNames) {
    const std::size_t end = std::min(input.find('\0', pos), input.size());
    entries.emplace_back(name, input.substr(pos, end - pos));
    pos = end < input.size() ? end + 1 : end;
  }
  const std::string bytes = zip_of(entries);
  auto pkg = Package::open(bytes);
  if (!pkg) return 0;
  (void)extract_workbook(*pkg);
  auto again = Package::open(bytes);
  if (again) (void)xlsx(*again);
  return 0;
}
