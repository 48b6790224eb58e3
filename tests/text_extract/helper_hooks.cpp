// The extraction hooks of test builds, read from the environment at each use. In the app
// (wux-test, and the in-process tests): WUX_EXTRACT_HELPER names the helper it starts and
// WUX_EXTRACT_TEST_SILENCE_MS how long a helper at work may be silent. In the helper
// (wux-extract-helper-test): WUX_EXTRACT_HELPER_TEST_CRASH and WUX_EXTRACT_HELPER_TEST_HANG
// the content it crashes or hangs on. Only test builds link this.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "src/text_extract/test_hooks.h"

namespace wux::text_extract::pool {
namespace {

const char* set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

const TestSettings kSettings{
    [] { return set("WUX_EXTRACT_HELPER"); },
    [] {
      const char* v = set("WUX_EXTRACT_TEST_SILENCE_MS");
      return v ? std::strtol(v, nullptr, 10) : 0L;
    },
};
const bool kInstalled = (set_test_settings(&kSettings), true);

bool begins_with_marker(const char* marker, std::string_view data, int file_fd) {
  if (!marker) return false;
  const std::string_view m(marker);
  if (file_fd >= 0) {
    std::string head(m.size(), '\0');
    const ssize_t n = ::pread(file_fd, head.data(), head.size(), 0);
    return n == static_cast<ssize_t>(m.size()) && head == m;
  }
  return data.starts_with(m);
}

}  // namespace

namespace test_build {
Outcome handle_marked(JobKind kind, std::string_view path, std::uint32_t a, std::uint32_t b, std::string_view data,
                      int file_fd, std::uint32_t part, std::uint32_t parts) {
  if (begins_with_marker(set("WUX_EXTRACT_HELPER_TEST_CRASH"), data, file_fd)) ::raise(SIGSEGV);
  if (begins_with_marker(set("WUX_EXTRACT_HELPER_TEST_HANG"), data, file_fd))
    for (;;) ::pause();
  return handle(kind, path, a, b, data, file_fd, part, parts);
}
}  // namespace test_build

}  // namespace wux::text_extract::pool
