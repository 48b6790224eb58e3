#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "XNotificationKit/Host.h"
#include "platform/builder.h"
#include "platform/module.h"
#include "src/lib/run.h"

namespace {

// Loads the desktop backend when a display is there; none means the simulation.
wux::platform::BackendFactory desktop_backend(int* argc, char*** argv, wux::RunOptions& opts) {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if (!(x && *x) && !(w && *w)) return nullptr;
  const std::string path = wux::platform::executable_dir() + "/wux-gtk.so";
  // Bound lazily, as the loader binds what an executable links: the many desktop libraries not
  // built for immediate binding resolve a function when it is first called, not all at once.
  void* lib = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "desktop backend unavailable (%s), running headless\n", ::dlerror());
    return nullptr;
  }
  auto init = reinterpret_cast<bool (*)(int*, char***)>(::dlsym(lib, "wux_gtk_init_display"));
  auto make = reinterpret_cast<void* (*)()>(::dlsym(lib, "wux_gtk_backend_factory"));
  if (!init || !make || !init(argc, argv)) return nullptr;
  std::unique_ptr<wux::platform::BackendFactory> f(static_cast<wux::platform::BackendFactory*>(make()));
  if (auto host = reinterpret_cast<void* (*)()>(::dlsym(lib, "wux_gtk_notification_host")))
    opts.notification_host = [host] {
      std::unique_ptr<std::shared_ptr<xnk::Host>> h(static_cast<std::shared_ptr<xnk::Host>*>(host()));
      return *h;
    };
  return *f;
}

}  // namespace

int main(int argc, char** argv) {
  wux::RunOptions opts;
  for (int i = 0; i < argc; ++i) opts.args.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Answered before anything starts: no window, no log, no hand-over to a running Wux.
    if (a == "--help" || a == "-h") {
      std::fputs(wux::run::usage().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (a == "--version" || a == "-V") {
      std::fputs(wux::run::version_line().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (a == "--headless") {
      opts.headless = true;
    } else if (a == "--page-socket" && i + 1 < argc) {
      opts.page_socket = argv[++i];
      opts.headless = true;
    } else if (a == "--sim-control" && i + 1 < argc) {
      opts.sim_control = argv[++i];
      opts.headless = true;
    } else if (a == "--virtual-clock") {
      opts.virtual_clock = true;
      opts.headless = true;
    }
  }
  if (!opts.headless) opts.desktop_backend = desktop_backend(&argc, &argv, opts);
  wux::run::run(std::move(opts));
}
