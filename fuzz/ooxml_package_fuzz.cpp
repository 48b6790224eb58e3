// Whole package extraction over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/text_extract/ooxml/package_extract.h"

// The view borrows the fuzzer's buffer for this one call, and the result is dropped: extraction
// just has to return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)wux::text_extract::ooxml::extract_package(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
