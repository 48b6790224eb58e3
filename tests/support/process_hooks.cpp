// The process settings of test builds, read from the environment at each use:
// WUX_TEST_FAIL_CONTEXT makes the context construction fail, WUX_GTK_TEST_SCRIPT names a script
// the desktop backend adds to every page. Only test builds of the executable link this; it
// registers the settings while the program starts.
#include <cstdlib>

#include "platform/test_settings.h"

namespace wux::test_build {
namespace {

platform::ProcessTestSettings process_settings() {
  platform::ProcessTestSettings s;
  s.fail_context = std::getenv("WUX_TEST_FAIL_CONTEXT") != nullptr;
  s.page_script = std::getenv("WUX_GTK_TEST_SCRIPT");
  return s;
}

const bool kRegistered = (platform::set_process_test_settings(process_settings), true);

}  // namespace
}  // namespace wux::test_build
