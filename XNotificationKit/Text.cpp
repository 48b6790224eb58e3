#include "XNotificationKit/Text.h"

#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/utf8.h"

namespace xnk {

// The ground floor's checks: each ill-formed sequence's maximal part becomes one U+FFFD.
bool is_valid_utf8(std::string_view bytes) { return wux::utf8::valid(bytes); }

std::string lossy_utf8(std::string_view bytes) { return wux::utf8::lossy(bytes); }

void system_log(std::string_view line) {
  // Escaped as the application's log escapes its records: a line break in a payload
  // cannot start a line of its own.
  std::string text = wux::log::escape_controls(line);
  text += '\n';
  // One write, so lines of several threads never interleave.
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace xnk
