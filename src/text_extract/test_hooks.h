#pragma once
// The job switch of the extraction helper's test build (target wux-extract-helper-test, built
// with WUX_EXTRACT_HELPER_TEST; tests/text_extract/helper_hooks.cpp): content that begins with
// the marker in WUX_EXTRACT_HELPER_TEST_CRASH crashes the helper, with the one in
// WUX_EXTRACT_HELPER_TEST_HANG hangs it, with the one in WUX_EXTRACT_HELPER_TEST_BUSY keeps it
// at work until the file named after the marker exists, and the rest goes to the real switch.
// With WUX_EXTRACT_HELPER_TEST_SLOW_START_MS the helper is at work on its own start that long
// before it reads its first request. Neither the release helper nor the app has any of it.
#include "src/text_extract/pool.h"

namespace wux::text_extract::pool::test_build {

Outcome handle_marked(JobKind kind, std::string_view path, std::uint32_t a, std::uint32_t b, std::string_view data,
                      int file_fd, std::uint32_t part, std::uint32_t parts);

// Before the helper serves: the slow start, when one is asked for.
void start();

}  // namespace wux::text_extract::pool::test_build
