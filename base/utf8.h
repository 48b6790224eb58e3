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

// Valid runs stay as they are; each maximal ill-formed subpart becomes one U+FFFD
// (the substitution practice of the WHATWG UTF-8 decoder).
std::string lossy(std::string_view bytes);

// Same as lossy, and counts the replacements made.
std::string lossy(std::string_view bytes, std::size_t& replacements);

// Appends the UTF-8 form of a code point (surrogates and out-of-range values become U+FFFD).
void append(std::string& out, char32_t cp);

// Decodes UTF-16 code units; each unpaired surrogate becomes U+FFFD.
std::string from_utf16(std::u16string_view units);

// Length of the valid UTF-8 prefix of at most max_bytes bytes that does not split a character.
std::size_t floor_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace wux::utf8
