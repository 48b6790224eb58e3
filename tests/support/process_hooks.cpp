// The process hooks of test builds, read from the environment at each use. Only test builds
// of the executable link this; the release one has no such hook.
#include <cstdlib>

#include "platform/test_hooks.h"

extern "C" const WuxProcessTestHooks* wux_process_test_hooks() {
  thread_local WuxProcessTestHooks h;
  h.fail_context = std::getenv("WUX_TEST_FAIL_CONTEXT") != nullptr;
  h.page_script = std::getenv("WUX_GTK_TEST_SCRIPT");
  return &h;
}
