#pragma once
// The notification kit's desktop on GTK 3 (X11): each card is an undecorated, always-on-top
// window that does not take the focus when it appears, drawn with cairo and Pango from the
// kit's views; file icons come from the icon theme; a reveal asks the file manager over
// D-Bus (org.freedesktop.FileManager1.ShowItems) and otherwise opens the file's folder.
// On Wayland GTK 3 cannot place windows, so the stack's placement holds on X11 only.
#include <functional>
#include <memory>

#include "XNotificationKit/Host.h"

namespace wux::platform::gtk {

class NotificationHost : public xnk::Host {
 public:
  // Main thread, after GTK is initialised.
  static std::shared_ptr<NotificationHost> create();
  // Called after a panel has drawn a frame (benchmarks and tests); main thread.
  virtual void set_on_panel_drawn(std::function<void(const xnk::Panel&)> fn) = 0;
};

}  // namespace wux::platform::gtk
