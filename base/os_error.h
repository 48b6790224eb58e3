#pragma once
#include <string>

namespace wux {

// The system's description of an error number, then " (os error N)".
std::string os_error_text(int err);

// os_error_text(errno).
std::string last_os_error();

}  // namespace wux
