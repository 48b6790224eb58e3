// The page's notification commands: the kit's cards, the update-available notification and
// push. The shell answers the persistent card, the dismissal and the click hand-over itself.
#include "platform/app.h"
#include "src/apns.h"
#include "src/kit_notification.h"
#include "src/lib/commands.h"
#include "src/update_notification.h"

namespace wux {
void register_notification_commands(CommandTable& t) {
  t.sync<std::string>("xnk_show_notification", {"payload"}, [](Call&, std::string payload) -> Reply {
    return null_or(kit_notification::show(payload, false));
  });
  t.sync<std::string>("xnk_show_persistent_notification", {"payload"}, [](Call&, std::string payload) -> Reply {
    return null_or(kit_notification::show(payload, true));
  });
  t.sync<>("xnk_dismiss_all_notifications", {}, [](Call&) -> Reply {
    kit_notification::dismiss_all();
    return ordered_json(nullptr);
  });
  t.sync<std::string>("show_update_notification", {"version"}, [](Call& c, std::string version) -> Reply {
    return null_or(update_notification::show_update_notification(c.app, version));
  });
  t.sync<>("get_apns_token", {}, [](Call& c) -> Reply {
    auto token = apns::latest_token(c.app);
    return token ? ordered_json(*token) : ordered_json(nullptr);
  });
  t.sync<>("take_pending_apns_click", {}, [](Call& c) -> Reply { return apns::take_pending_click(c.app); });
}

}  // namespace wux
