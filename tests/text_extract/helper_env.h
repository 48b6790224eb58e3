#pragma once
// The test binaries use the helper built beside them and turn its test hooks on.
namespace wux::test {
inline constexpr const char* kCrashMarker = "WUX-TEST-CRASH-HELPER-4f9c";
inline constexpr const char* kHangMarker = "WUX-TEST-HANG-HELPER-4f9c";
}  // namespace wux::test
