#include "XNotificationKit/Text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/log.h"

namespace xnk {

namespace {

// Length of the well-formed sequence at s[i], or 0 when none starts there; `maximal` gets
// the length of the longest prefix that could still have become one (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& maximal) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  maximal = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t t = b(i + k);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
    maximal = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, m = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_at(bytes, i, m);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, m = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_at(bytes, i, m);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += m;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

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
