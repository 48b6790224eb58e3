#pragma once
// The Symbol font's character codes 0x20..0xFF and the Unicode characters it shows
// for them. Shared by the RTF reader and both Word readers.
#include <cstdint>
#include <optional>

namespace wux::text_extract {

// The character the Symbol font shows for `code`; nullopt where it shows none
// (codes below 0x20 included).
std::optional<char32_t> symbol_font_char(std::uint8_t code);

}  // namespace wux::text_extract
