// The network settings of test builds: the test's own certificate authority, updater
// endpoint, key and download time limits, read from the environment at each use. Only test executables link this.
#include <cstdlib>

#include "platform/http.h"

#ifndef WUX_TEST_VERSION
#define WUX_TEST_VERSION nullptr
#endif

extern "C" const WuxNetTestOverrides* wux_net_test_overrides() {
  thread_local WuxNetTestOverrides o;
  o.ca_file = std::getenv("WUX_TEST_CA_FILE");
  o.updater_endpoint = std::getenv("WUX_TEST_UPDATER_ENDPOINT");
  o.updater_pubkey = std::getenv("WUX_TEST_UPDATER_PUBKEY");
  o.version = WUX_TEST_VERSION;
  // Short enough that a test of a stalled download ends at once.
  const char* timeout = std::getenv("WUX_TEST_UPDATER_DOWNLOAD_TIMEOUT_MS");
  const char* stall = std::getenv("WUX_TEST_UPDATER_STALL_SECONDS");
  o.updater_download_timeout_ms = timeout ? std::atol(timeout) : 0;
  o.updater_stall_seconds = stall ? std::atol(stall) : 0;
  return &o;
}
