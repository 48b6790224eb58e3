#pragma once
// Hooks of the test builds of the app and of the extraction helper, resolved at link time.
// The release `wux` and `wux-extract-helper` define none, so nothing in the environment
// reaches them there; the test builds link tests/text_extract/helper_hooks.cpp.
struct WuxExtractTestHooks {
  const char* helper;        // the helper executable the app starts instead of the one beside it, or null
  const char* crash_marker;  // a helper crashes on content that begins with it, or null
  const char* hang_marker;   // a helper hangs on content that begins with it, or null
};
extern "C" const WuxExtractTestHooks* wux_extract_test_hooks() __attribute__((weak));
