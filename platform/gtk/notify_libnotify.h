#pragma once
#include <memory>
#include <string>

#include "platform/image.h"
#include "platform/notify.h"

namespace wux::platform::gtk {

// Notifications through libnotify. Its D-Bus traffic runs on a thread of its own with its
// own main context, so actions arrive even while the GTK loop is busy. Notifications go out
// under `app_name` (the name people know the application by) with `icon` as their image;
// the identity the application gives its notifier names its desktop entry.
std::shared_ptr<notify::Notifier> make_libnotify_notifier(const std::string& app_name, Image icon = {});

}  // namespace wux::platform::gtk
