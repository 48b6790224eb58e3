#pragma once
#include <string_view>

namespace wux::path {

// The path without trailing separators and trailing "." components ("a/b/./" -> "a/b");
// a lone "/" stays.
inline std::string_view trim_trailing(std::string_view p) {
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.ends_with("/.")) {
      p.remove_suffix(1);
      continue;
    }
    return p;
  }
}

}  // namespace wux::path
