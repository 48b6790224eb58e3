#include <cstring>

#include "src/text_extract/encoding.h"
#include "src/text_extract/legacy_doc/legacy_extract.h"
#include "src/text_extract/ooxml/package_extract.h"
#include "src/text_extract/rtf.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract {

bool own_text_start(std::string_view first) {
  // The readers' signatures, as extract_document tests them, and the marks decode_text
  // takes off. The compound file's and the UTF-16 marks are no UTF-8 anyway.
  for (std::string_view sig : {std::string_view("PK\x03\x04"), std::string_view("{\\rtf"),
                               std::string_view("\xEF\xBB\xBF")})
    if (first.starts_with(sig)) return false;
  return true;
}

bool own_text_piece(std::string_view piece) { return encoding::utf8_without_nul_or_escape(piece); }

Result<std::string> extract_document(std::string_view path, std::string_view bytes) {
  // The first matching signature decides; no reader is tried after another.
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), "PK\x03\x04", 4) == 0) {
    auto r = ooxml::extract_package(bytes);
    WUX_TRY(r);
    if (!*r) return Err(binary_file_message(path));
    return cap_text(std::move(**r));
  }
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) == 0) {
    auto r = legacy::extract_compound(path, bytes);
    WUX_TRY(r);
    return cap_text(std::move(*r));
  }
  if (bytes.size() >= 5 && std::memcmp(bytes.data(), "{\\rtf", 5) == 0) return cap_text(rtf::extract_text(bytes));
  return encoding::decode_text(path, bytes);
}

}  // namespace wux::text_extract
