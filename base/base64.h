#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace wux::base64 {

// Standard alphabet with padding.
std::string encode(std::string_view bytes);
// Standard alphabet; padding optional; white space and other characters are errors.
std::optional<std::string> decode(std::string_view text);

}  // namespace wux::base64
