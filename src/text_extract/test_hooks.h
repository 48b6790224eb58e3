#pragma once
// The job switch of the extraction helper's test build (target wux-extract-helper-test, built
// with WUX_EXTRACT_HELPER_TEST; tests/text_extract/helper_hooks.cpp): content that begins with
// the marker in WUX_EXTRACT_HELPER_TEST_CRASH crashes the helper, with the one in
// WUX_EXTRACT_HELPER_TEST_HANG hangs it, and the rest goes to the real switch. Neither the
// release helper nor the app has any of it.
#include "src/text_extract/pool.h"

namespace wux::text_extract::pool::test_build {

Outcome handle_marked(JobKind kind, std::string_view path, std::uint32_t a, std::uint32_t b, std::string_view data,
                      int file_fd, std::uint32_t part, std::uint32_t parts);

}  // namespace wux::text_extract::pool::test_build
