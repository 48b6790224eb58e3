// The extraction hooks of test builds, read from the environment at each use:
// WUX_EXTRACT_HELPER names the helper the app starts, WUX_EXTRACT_HELPER_TEST_CRASH and
// WUX_EXTRACT_HELPER_TEST_HANG the content a helper crashes or hangs on. Only test builds
// link this.
#include <cstdlib>

#include "src/text_extract/test_hooks.h"

namespace {
const char* set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}
}  // namespace

extern "C" const WuxExtractTestHooks* wux_extract_test_hooks() {
  thread_local WuxExtractTestHooks h;
  h.helper = set("WUX_EXTRACT_HELPER");
  h.crash_marker = set("WUX_EXTRACT_HELPER_TEST_CRASH");
  h.hang_marker = set("WUX_EXTRACT_HELPER_TEST_HANG");
  return &h;
}
