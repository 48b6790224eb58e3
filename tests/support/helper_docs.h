#pragma once
// Documents that read_file_text hands to an extraction helper. A file that is its own text
// (UTF-8 with no mark, NUL or escape byte) is read without one, so a test that needs a helper
// at work gives its text a byte-order mark, which the answer leaves out, or makes it a PDF,
// whose second line holds bytes above 0x7F as real ones do.
#include <string>
#include <string_view>

namespace wux::test {

inline constexpr std::string_view kTextMark = "\xEF\xBB\xBF";

// `text` behind a byte-order mark: read by a helper, answered as `text`.
inline std::string helper_text(std::string_view text) { return std::string(kTextMark).append(text); }

// A file that begins as a PDF does, with `first_line`.
inline std::string pdf_head(std::string_view first_line) {
  return std::string(first_line).append("\n%\xE2\xE3\xCF\xD3\n");
}

}  // namespace wux::test
