// The extraction helper: reads documents for the app in a process of its own, so that a
// parser fault on a hostile file ends this process and never the app. The app starts it
// with the socket on fd 3.
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "src/text_extract/helper_loop.h"
#ifdef WUX_EXTRACT_HELPER_TEST
#include "src/text_extract/test_hooks.h"
#endif

#if defined(__SANITIZE_ADDRESS__)
#define WUX_HELPER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WUX_HELPER_ASAN 1
#endif
#endif

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.starts_with("--memory=")) {
      const unsigned long long bytes = std::strtoull(argv[i] + 9, nullptr, 10);
#ifndef WUX_HELPER_ASAN
      // The sanitizer's shadow memory needs the whole address space.
      if (bytes > 0) {
        rlimit rl{bytes, bytes};
        setrlimit(RLIMIT_AS, &rl);
      }
#else
      (void)bytes;
#endif
    } else if (a.starts_with("--log-level=")) {
      wux::log::g_max_level.store(std::atoi(argv[i] + 12));
    }
  }
#ifdef WUX_EXTRACT_HELPER_TEST
  wux::text_extract::pool::test_build::start();
  return wux::text_extract::pool::helper_main(3, wux::text_extract::pool::test_build::handle_marked);
#else
  return wux::text_extract::pool::helper_main(3);
#endif
}
