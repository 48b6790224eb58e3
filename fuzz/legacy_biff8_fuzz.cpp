// The BIFF8 workbook reader and the sheet text over a bare workbook stream.
#include <cstdint>
#include <string>

#include "src/text_extract/legacy_doc/legacy_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A BIFF8 globals BOF in front, so the records behind it are read.
  std::string stream("\x09\x08\x10\x00\x00\x06\x05\x00", 8);
  stream.append(12, '\0');
  stream.append(reinterpret_cast<const char*>(data), size);
  (void)wux::text_extract::legacy::extract_xls_stream(std::move(stream));
  return 0;
}
