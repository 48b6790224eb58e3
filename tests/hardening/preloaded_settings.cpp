// A library preloaded into the release executable (hardening/preload_test.cpp). It offers the
// settings of the test builds every way an executable could take them from another module:
// it defines the link-time hooks an executable could look up (a later version, a context
// that fails), and while it loads it hands the extraction pool a helper that does not exist
// through the setter the test builds call. The release executable must take none of them.
#include <dlfcn.h>

namespace {

struct NetSettings {
  const char* ca_file;
  const char* updater_endpoint;
  const char* updater_pubkey;
  const char* version;
  long updater_download_timeout_ms;
  long updater_stall_seconds;
};

struct ProcessSettings {
  bool fail_context;
  const char* page_script;
};

struct ExtractSettings {
  const char* (*helper)();
  long (*silence_ms)();
};

const NetSettings kNet{nullptr, nullptr, nullptr, "9.9.9", 0, 0};
const ProcessSettings kProcess{true, nullptr};
const ExtractSettings kExtract{[] { return "/nonexistent/wux-extract-helper"; }, nullptr};

__attribute__((constructor)) void offer_extraction_settings() {
  using Setter = void (*)(const ExtractSettings*);
  // wux::text_extract::pool::set_test_settings(wux::text_extract::pool::TestSettings const*)
  if (auto set = reinterpret_cast<Setter>(::dlsym(RTLD_DEFAULT, "_ZN3wux12text_extract4pool17set_test_settingsEPKNS1_12TestSettingsE")))
    set(&kExtract);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const NetSettings* wux_net_test_overrides() { return &kNet; }
__attribute__((visibility("default"))) const ProcessSettings* wux_process_test_hooks() { return &kProcess; }
}
