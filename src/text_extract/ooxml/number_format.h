#pragma once
// List label number formats, shared by both Word readers.
#include <cstdint>
#include <string>
#include <string_view>

namespace wux::text_extract::number_format {

// "decimalZero", "upperRoman", "lowerRoman", "upperLetter", "lowerLetter"; any other name
// (and the empty one) gives plain decimal.
std::string format_number(std::string_view format, std::int64_t n);

// 1..3999 in Roman numerals, anything else in decimal.
std::string roman(std::int64_t n);

}  // namespace wux::text_extract::number_format
