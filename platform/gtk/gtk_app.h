#pragma once
// The Linux desktop backend: GTK 3 windows with a WebKitGTK 4.1 view each, the page
// bridge over a script-message handler, the tray through AppIndicator and notifications
// through libnotify. This header stays free of GTK headers so `main` can include it.
#include "platform/builder.h"

namespace wux::platform::gtk {

// True when a display is there (DISPLAY or WAYLAND_DISPLAY set) and GTK could open it.
// Initialises GTK on success; call once, on the main thread, before backend_factory().
bool init_display(int* argc, char*** argv);

// Makes the GTK application. Needs init_display() to have succeeded.
BackendFactory backend_factory();

}  // namespace wux::platform::gtk
