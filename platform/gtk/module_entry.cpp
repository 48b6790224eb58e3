// Entry points of the desktop backend as a loadable module: the executable loads it only
// when a display is there, so a headless start never pays for loading GTK and WebKit.
#include "platform/gtk/gtk_app.h"

extern "C" {

__attribute__((visibility("default"))) bool wux_gtk_init_display(int* argc, char*** argv) {
  return wux::platform::gtk::init_display(argc, argv);
}

// A new BackendFactory; the caller owns it.
__attribute__((visibility("default"))) void* wux_gtk_backend_factory() {
  return new wux::platform::BackendFactory(wux::platform::gtk::backend_factory());
}
}
