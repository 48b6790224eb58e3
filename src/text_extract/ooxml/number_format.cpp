#include "src/text_extract/ooxml/number_format.h"

namespace wux::text_extract::number_format {
namespace {

// Letter labels repeat one letter (n-1)/26+1 times; past this many repeats the number is
// written in decimal, so a hostile start value cannot make a label of gigabytes.
constexpr std::int64_t kMaxLetterRepeat = 64;

std::string letters(std::int64_t n, char first) {
  if (n <= 0 || (n - 1) / 26 + 1 > kMaxLetterRepeat) return std::to_string(n);
  return std::string(static_cast<std::size_t>((n - 1) / 26 + 1), static_cast<char>(first + (n - 1) % 26));
}

}  // namespace

std::string roman(std::int64_t n) {
  if (n < 1 || n > 3999) return std::to_string(n);
  static constexpr struct { int value; const char* text; } kTable[] = {
      {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
      {40, "XL"},  {10, "X"},   {9, "IX"},  {5, "V"},    {4, "IV"},  {1, "I"}};
  std::string out;
  for (const auto& [value, text] : kTable) {
    while (n >= value) {
      out += text;
      n -= value;
    }
  }
  return out;
}

std::string format_number(std::string_view format, std::int64_t n) {
  if (format == "decimalZero") {
    if (n >= 0 && n < 10) return "0" + std::to_string(n);
    return std::to_string(n);
  }
  if (format == "upperRoman") return roman(n);
  if (format == "lowerRoman") {
    std::string r = roman(n);
    for (char& c : r)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
  }
  if (format == "upperLetter") return letters(n, 'A');
  if (format == "lowerLetter") return letters(n, 'a');
  return std::to_string(n);
}

}  // namespace wux::text_extract::number_format
