// The compound file reader and the whole legacy dispatch over arbitrary bytes.
#include <cstdint>
#include <string_view>

#include "src/text_extract/legacy_doc/compound_file.h"
#include "src/text_extract/legacy_doc/legacy_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wux::text_extract;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // Most inputs lack the signature; give every input a chance to reach the FAT.
  if (bytes.size() >= 8) bytes.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  if (auto cf = compound_file::CompoundFile::open(bytes)) {
    for (const auto& s : cf->streams) (void)compound_file::read_stream(*cf, s);
  }
  (void)legacy::extract_compound("fuzz.doc", bytes);
  return 0;
}
