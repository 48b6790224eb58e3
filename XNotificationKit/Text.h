#pragma once
// Small text helpers of the kit: UTF-8 checks and repair, and its system log.
#include <string>
#include <string_view>

namespace xnk {

bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8, each ill-formed sequence (its maximal part) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// One finished line to the system log (standard error); the text is never a format, and
// its control characters are written as escapes.
void system_log(std::string_view line);

}  // namespace xnk
