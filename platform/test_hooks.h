#pragma once
// Hooks of test builds of the process, resolved at link time. The release executable and its
// desktop module define none, so nothing in the environment reaches them there; a test build
// links tests/support/process_hooks.cpp, which defines the hook.
struct WuxProcessTestHooks {
  bool fail_context;        // the context construction fails, as it would with a broken build
  const char* page_script;  // a script file the desktop backend adds to every page, or null
};
extern "C" const WuxProcessTestHooks* wux_process_test_hooks() __attribute__((weak));
