// The network settings of test builds: the test's own certificate authority, updater
// endpoint, key and download time limits, read from the environment at each use. Only test
// executables link this; it registers the settings while the program starts.
#include <cstdlib>

#include "platform/test_settings.h"

#ifndef WUX_TEST_VERSION
#define WUX_TEST_VERSION nullptr
#endif

namespace wux::test_build {
namespace {

platform::NetTestSettings net_settings() {
  platform::NetTestSettings s;
  s.ca_file = std::getenv("WUX_TEST_CA_FILE");
  s.updater_endpoint = std::getenv("WUX_TEST_UPDATER_ENDPOINT");
  s.updater_pubkey = std::getenv("WUX_TEST_UPDATER_PUBKEY");
  s.version = WUX_TEST_VERSION;
  // Short enough that a test of a stalled download ends at once.
  const char* timeout = std::getenv("WUX_TEST_UPDATER_DOWNLOAD_TIMEOUT_MS");
  const char* stall = std::getenv("WUX_TEST_UPDATER_STALL_SECONDS");
  s.updater_download_timeout_ms = timeout ? std::atol(timeout) : 0;
  s.updater_stall_seconds = stall ? std::atol(stall) : 0;
  return s;
}

const bool kRegistered = (platform::set_net_test_settings(net_settings), true);

}  // namespace
}  // namespace wux::test_build
