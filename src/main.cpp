#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "src/lib/run.h"
#ifdef WUX_HAVE_GTK
#include <pthread.h>
#include <signal.h>

#include "platform/gtk/gtk_app.h"
#endif

int main(int argc, char** argv) {
  wux::RunOptions opts;
  for (int i = 0; i < argc; ++i) opts.args.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--headless") {
      opts.headless = true;
    } else if (a == "--page-socket" && i + 1 < argc) {
      opts.page_socket = argv[++i];
      opts.headless = true;
    }
  }
#ifdef WUX_HAVE_GTK
  // GTK and WebKit start threads of their own; block the stop signals first so that they
  // reach only the process's signal watcher, which turns them into an exit request.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // The desktop window when a display is there; the simulation otherwise.
  if (!opts.headless && wux::platform::gtk::init_display(&argc, &argv))
    opts.desktop_backend = wux::platform::gtk::backend_factory();
#endif
  wux::run::run(std::move(opts));
}
