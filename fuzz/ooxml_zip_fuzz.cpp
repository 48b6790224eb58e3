// The ZIP reader over arbitrary bytes: open, then read every entry under a small cap.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/text_extract/ooxml/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto ar = wux::text_extract::ooxml::zip::Archive::open(bytes);
  if (!ar) return 0;
  for (std::size_t i = 0; i < ar->entries().size() && i < 64; ++i) (void)ar->read(i, 1 << 20);
  return 0;
}
