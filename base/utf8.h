#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace wux::utf8 {

// True when the bytes are well-formed UTF-8.
bool valid(std::string_view bytes);

// Length of the well-formed sequence that starts at s[i] (1 for ASCII), or 0 with `bad`
// set to the length of the maximal ill-formed subpart there.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad);

// As sequence_length, with the common forms (two bytes, and three bytes from U+1000 on
// without the surrogates) decided here: text readers call it once a character.
inline std::size_t quick_sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned b0 = p[i];
  if (b0 < 0x80) return 1;
  if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && i + 2 < s.size() && (p[i + 1] & 0xC0) == 0x80 &&
      (p[i + 2] & 0xC0) == 0x80)
    return 3;
  if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < s.size() && (p[i + 1] & 0xC0) == 0x80) return 2;
  return sequence_length(s, i, bad);
}

// Valid runs stay as they are; each maximal ill-formed subpart becomes one U+FFFD
// (the substitution practice of the WHATWG UTF-8 decoder).
std::string lossy(std::string_view bytes);

// Same as lossy, and counts the replacements made.
std::string lossy(std::string_view bytes, std::size_t& replacements);

// Appends the UTF-8 form of a code point (surrogates and out-of-range values become U+FFFD).
// Inline: the text readers call it once a character.
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// UTF-16 code units to UTF-8 as they come: a high surrogate waits in `high` for the unit
// after it, and each unpaired surrogate becomes U+FFFD. A text that arrives in pieces keeps
// one joiner (or its `high`) from piece to piece.
struct Utf16Joiner {
  char16_t high = 0;  // the waiting high surrogate, 0 for none

  void unit(std::string& out, char16_t u) {
    if (high) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        append(out, 0x10000 + ((char32_t{high} - 0xD800) << 10) + (u - 0xDC00));
        high = 0;
        return;
      }
      append(out, 0xFFFD);
      high = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) high = u;
    else append(out, u);  // a lone low surrogate becomes U+FFFD there
  }
  // The text ends: a high surrogate still waiting becomes U+FFFD.
  void finish(std::string& out) {
    if (high) append(out, 0xFFFD);
    high = 0;
  }
};

// Decodes UTF-16 code units; each unpaired surrogate becomes U+FFFD.
std::string from_utf16(std::u16string_view units);

// Length of the valid UTF-8 prefix of at most max_bytes bytes that does not split a character.
std::size_t floor_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace wux::utf8
