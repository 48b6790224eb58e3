// Entry points of the desktop backend as a loadable module: the executable loads it only
// when a display is there, so a headless start never pays for loading GTK and WebKit.
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/xnk_host.h"

extern "C" {

__attribute__((visibility("default"))) bool wux_gtk_init_display(int* argc, char*** argv) {
  return wux::platform::gtk::init_display(argc, argv);
}

// A new BackendFactory; the caller owns it.
__attribute__((visibility("default"))) void* wux_gtk_backend_factory() {
  return new wux::platform::BackendFactory(wux::platform::gtk::backend_factory());
}

// The notification kit's desktop host (a new std::shared_ptr<xnk::Host>; the caller owns
// it), after wux_gtk_init_display; main thread.
__attribute__((visibility("default"))) void* wux_gtk_notification_host() {
  return new std::shared_ptr<xnk::Host>(wux::platform::gtk::NotificationHost::create());
}
}
