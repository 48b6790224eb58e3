#include "src/kit_notification.h"

#include <cstring>
#include <forward_list>
#include <mutex>

#include <fmt/format.h>

#include "XNotificationKit/XNotificationKit.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/app.h"
#include "src/notification.h"

namespace wux::kit_notification {
namespace {

// Every handle given to the kit stays valid until the process ends: a card may act at any
// time, and the kit reads the registration afresh at each action.
AppHandle* keep_handle(platform::App& app) {
  static std::mutex m;
  static auto& handles = *new std::forward_list<AppHandle>();
  std::lock_guard l(m);
  handles.push_front(AppHandle{&app});
  return &handles.front();
}

}  // namespace

Status show(std::string_view payload, bool persistent) {
  if (auto at = payload.find('\0'); at != std::string_view::npos)
    return Err(fmt::format("nul byte found in provided data at position: {}", at));
  const std::string text(payload);
  xnk_show_file_notification(text.c_str(), persistent ? 1 : 0);
  return Ok();
}

void dismiss_all() { xnk_dismiss_all_notifications(); }

extern "C" void on_notification_action(void* context, const char* action) {
  // Nothing may escape into the kit.
  try {
    if (!context || !action) return;
    platform::App& app = *static_cast<AppHandle*>(context)->app;
    const std::string text = utf8::lossy(std::string_view(action, std::strlen(action)));
    // Kept as the kit wrote it, member order included.
    auto parsed = parse_ordered_json(text);
    if (!parsed) return;
    ordered_json value = std::move(*parsed);
    if (value.is_object()) {
      auto it = value.find("action");
      if (it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "add-to-chat") {
        log::info(kTarget, "[XNotificationKit] add-to-chat action received");
        notification::activate_window_cocoa(app);
        notification::schedule_restore_main_webview_interaction_state(app, {80, 220, 520, 900});
      }
    }
    (void)app.emit_to_ordered("main", "xnk:notification-action", value);
  } catch (...) {
  }
}

void init_kit(platform::App& app) {
  xnk_init_kit(360.0, 10.0, 3, 10.0);
  xnk_set_action_callback(on_notification_action, keep_handle(app));
}

}  // namespace wux::kit_notification
