#pragma once
// A text in its debug form, as log lines show names and arguments: in double quotes, with
// backslash escapes for quotes, backslashes and control characters.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace wux {

inline void append_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f)
          out += fmt::format("\\u{{{:x}}}", ch);
        else
          out.push_back(static_cast<char>(ch));
    }
  }
  out.push_back('"');
}

inline std::string debug_quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

// A list of texts in its debug form: ["a", "b"].
inline std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, items[i]);
  }
  out += "]";
  return out;
}

}  // namespace wux
