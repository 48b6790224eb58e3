#pragma once
// The test binaries use the helper built beside them and turn its test hooks on. The markers
// begin with a byte-order mark, so that a text read_file_text is given reaches the helper
// (support/helper_docs.h).
namespace wux::test {
inline constexpr const char* kCrashMarker = "\xEF\xBB\xBFWUX-TEST-CRASH-HELPER-4f9c";
inline constexpr const char* kHangMarker = "\xEF\xBB\xBFWUX-TEST-HANG-HELPER-4f9c";
}  // namespace wux::test
