#include "XNotificationKit/XNotificationKit.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "XNotificationKit/Host.h"
#include "XNotificationKit/NotificationManager.h"
#include "XNotificationKit/Text.h"

namespace xnk {

namespace {

// The kit's state lives until the process ends: never destroyed, so no card is torn down
// while the process exits.
std::mutex g_host_mutex;
std::shared_ptr<Host>& g_host = *new std::shared_ptr<Host>();

// Main thread only.
std::shared_ptr<NotificationManager>& sharedManager = *new std::shared_ptr<NotificationManager>();

// The registration: callback and context are written and read together, so a forward
// never pairs one registration's callback with another's context.
struct ActionRegistration {
  xnk_action_callback callback = nullptr;
  void* context = nullptr;
};
std::mutex g_callback_mutex;
ActionRegistration g_registration;

ActionRegistration registration() {
  std::lock_guard lock(g_callback_mutex);
  return g_registration;
}

void forward_action(const std::string& text) {
  const ActionRegistration r = registration();
  if (!r.callback) return;
  r.callback(r.context, text.c_str());
}

// Posts a step to the main thread through the installed host.
template <class F>
void on_main(F&& step) {
  auto host = installed_host();
  if (!host) {
    system_log("[XNotificationKit] no desktop host installed; ignored");
    return;
  }
  host->post(std::forward<F>(step));
}

}  // namespace

void install_host(std::shared_ptr<Host> host) {
  std::lock_guard lock(g_host_mutex);
  g_host = std::move(host);
}

std::shared_ptr<Host> installed_host() {
  std::lock_guard lock(g_host_mutex);
  return g_host;
}

}  // namespace xnk

using namespace xnk;

extern "C" {

void xnk_init_kit(double width, double spacing, int64_t max_stack, double duration) {
  on_main([width, spacing, max_stack, duration] {
    auto host = installed_host();
    if (!host) return;
    auto manager = NotificationManager::make(host, NotificationConfig{width, spacing, max_stack, duration});
    manager->onAction = forward_action;
    sharedManager = std::move(manager);
  });
}

void xnk_show_file_notification(const char* payload, uint8_t persistent) {
  if (!payload) {
    system_log("[XNotificationKit] xnk_show_file_notification called with a null payload; ignored");
    return;
  }
  const std::string_view given(payload, std::strlen(payload));
  // Most texts are valid: one check and one copy rather than a copy that is built byte by byte.
  std::string text = is_valid_utf8(given) ? std::string(given) : lossy_utf8(given);
  const bool keep = (persistent & 1u) != 0;
  on_main([text = std::move(text), keep] {
    if (!sharedManager) {
      system_log("[XNotificationKit] xnk_show_file_notification called before xnk_init_kit; ignored");
      return;
    }
    auto decoded = FileNotificationPayload::decode(text);
    if (!decoded) {
      system_log("[XNotificationKit] Failed to decode payload: " + decoded.error().description + ". Raw: " + text);
      return;
    }
    sharedManager->show(std::move(*decoded), std::nullopt, keep);
  });
}

void xnk_dismiss_all_notifications(void) {
  on_main([] {
    if (sharedManager) sharedManager->dismissAll();
  });
}

void xnk_set_action_callback(xnk_action_callback callback, void* context) {
  {
    std::lock_guard lock(g_callback_mutex);
    g_registration = {callback, context};
  }
  on_main([] {
    if (sharedManager) sharedManager->onAction = forward_action;
  });
}

}  // extern "C"
