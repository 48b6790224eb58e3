#pragma once
// What a test build of the executable changes. A test executable registers a reader from a
// source of its own while it starts (tests/net/test_hooks.cpp, tests/support/process_hooks.cpp);
// the release binaries register none. Nothing here is in a binary's dynamic symbol table, so
// no preloaded library or other module can define, find or set it; the desktop module gets
// what it needs through the context.
#include <optional>
#include <string_view>

#pragma GCC visibility push(hidden)

namespace wux::platform {

// The network: the test's own authority, updater and version.
struct NetTestSettings {
  const char* ca_file = nullptr;           // PEM bundle trusted instead of the system's
  const char* updater_endpoint = nullptr;
  const char* updater_pubkey = nullptr;
  const char* version = nullptr;           // the application's version
  long updater_download_timeout_ms = 0;    // the download's total time-out, 0 for the built-in one
  long updater_stall_seconds = 0;          // how long a download may stay below its least speed, or 0
};

// The process: a context that fails, a script for every page and what becomes of its reports.
struct ProcessTestSettings {
  bool fail_context = false;          // the context construction fails, as it would with a broken build
  const char* page_script = nullptr;  // a script file the desktop backend adds to every page
  void (*page_report)(std::string_view line) = nullptr;  // one line the script reports
  void (*page_message)() = nullptr;   // a page's message has arrived (for timing round trips)
  long hand_over_wait_ms = 0;         // how long a second start waits in all, 0 for the built-in bound
};

// Each reader is asked at every use; it is set once, before the program's work starts.
void set_net_test_settings(NetTestSettings (*read)());
void set_process_test_settings(ProcessTestSettings (*read)());

// What the registered reader gives now; nothing when none is registered.
std::optional<NetTestSettings> net_test_settings();
std::optional<ProcessTestSettings> process_test_settings();

}  // namespace wux::platform

#pragma GCC visibility pop
