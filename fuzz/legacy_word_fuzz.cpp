// The Word 97-2003 reader over a WordDocument stream and a table stream: the first two
// bytes of the input give the length of the table stream taken from its end.
#include <cstdint>
#include <string>

#include "src/text_extract/legacy_doc/word.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t table_len = std::min<std::size_t>(size - 2, data[0] | (data[1] << 8));
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string wd = rest.substr(0, rest.size() - table_len);
  const std::string table = rest.substr(rest.size() - table_len);
  // Keep the identifier and a Word 97 version so the structure beyond is reached.
  if (wd.size() >= 4) {
    wd[0] = static_cast<char>(0xEC);
    wd[1] = static_cast<char>(0xA5);
    wd[3] = static_cast<char>(wd[3] | 1);
  }
  (void)wux::text_extract::legacy_doc::extract_streams(wd, [&](std::string_view) { return std::optional<std::string_view>(table); });
  return 0;
}
