#include "text_extract/helper_env.h"

#include <cstdlib>

namespace {
// Before any helper starts: helpers take their environment from the test process.
const bool kInstalled = [] {
#ifdef WUX_TEST_EXTRACT_HELPER
  setenv("WUX_EXTRACT_HELPER", WUX_TEST_EXTRACT_HELPER, 1);
#endif
  setenv("WUX_EXTRACT_HELPER_TEST_CRASH", wux::test::kCrashMarker, 1);
  setenv("WUX_EXTRACT_HELPER_TEST_HANG", wux::test::kHangMarker, 1);
  return true;
}();
}  // namespace
