#include "base/os_error.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace wux {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

std::string last_os_error() { return os_error_text(errno); }

}  // namespace wux
