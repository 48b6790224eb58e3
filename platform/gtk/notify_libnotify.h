#pragma once
#include <memory>
#include <string>

#include "platform/notify.h"

namespace wux::platform::gtk {

// Notifications through libnotify. Its D-Bus traffic runs on a thread of its own with its
// own main context, so actions arrive even while the GTK loop is busy.
std::shared_ptr<notify::Notifier> make_libnotify_notifier(const std::string& app_name);

}  // namespace wux::platform::gtk
