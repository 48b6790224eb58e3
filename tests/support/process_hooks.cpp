// The process settings of test builds, read from the environment at each use:
// WUX_TEST_FAIL_CONTEXT makes the context construction fail, WUX_GTK_TEST_SCRIPT names a script
// the desktop backend adds to every page, whose reports come out here, one line each on
// standard output, and WUX_TEST_HAND_OVER_WAIT_MS bounds a second start's wait for the instance. Only test builds of the executable link this; it registers the settings
// while the program starts.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/test_settings.h"

namespace wux::test_build {
namespace {

long long now_us(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// Both are called on the desktop's main thread. Between "bench-start" and "bench-end" each
// page message's arrival is stamped (the page's own clock is coarse, 1 ms), and the stamps
// are printed once at the end so that nothing else travels meanwhile.
struct Probe {
  bool stamping = false;
  bool heard_one = false;
  std::vector<long long> stamps;
};
Probe g_probe;

void page_report(std::string_view s) {
  if (s == "bench-start") {
    g_probe.stamps.clear();
    g_probe.stamps.reserve(1 << 16);
    g_probe.stamping = true;
    return;
  }
  if (s.starts_with("bench-end")) {
    g_probe.stamping = false;
    for (long long t : g_probe.stamps) std::fprintf(stdout, "WUX-GTK-PROBE tick %lld\n", t);
  }
  std::fprintf(stdout, "WUX-GTK-PROBE %.*s\n", static_cast<int>(s.size()), s.data());
  std::fflush(stdout);
}

void page_message() {
  if (g_probe.stamping) g_probe.stamps.push_back(now_us(CLOCK_MONOTONIC));
  if (!g_probe.heard_one) {
    g_probe.heard_one = true;
    std::fprintf(stdout, "WUX-GTK-PROBE first-message-ms %lld\n", now_us(CLOCK_REALTIME) / 1000);
    std::fflush(stdout);
  }
}

platform::ProcessTestSettings process_settings() {
  platform::ProcessTestSettings s;
  s.fail_context = std::getenv("WUX_TEST_FAIL_CONTEXT") != nullptr;
  s.page_script = std::getenv("WUX_GTK_TEST_SCRIPT");
  s.page_report = page_report;
  s.page_message = page_message;
  if (const char* ms = std::getenv("WUX_TEST_HAND_OVER_WAIT_MS")) s.hand_over_wait_ms = std::atol(ms);
  return s;
}

const bool kRegistered = (platform::set_process_test_settings(process_settings), true);

}  // namespace
}  // namespace wux::test_build
