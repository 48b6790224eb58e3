/*
 * Looks up the application's push service in its managed state, falling back to one that refuses
 * handlers and denies authorisation.
 */
#include "platform/push.h"

#include "platform/app.h"

namespace wux::platform::push {
namespace {

class DesktopPush final : public PushService {
 public:
  // An executable on Linux is not an application bundle.
  std::optional<std::string> bundle_path() override { return std::nullopt; }
  Status install_registration_handlers(RegistrationHandlers) override { return Err("no push service on this desktop"); }
  Status install_center_handlers(CenterHandlers) override { return Err("no push service on this desktop"); }
  void request_authorization(std::uint32_t, std::function<void(bool)> done) override {
    // The refusal is given on the calling thread before this returns; an empty callback is
    // skipped, as calling it would throw.
    if (done) done(false);
  }
  void register_for_remote_notifications() override {}
};

}  // namespace

std::shared_ptr<PushService> make_desktop_push_service() { return std::make_shared<DesktopPush>(); }

std::shared_ptr<PushService> service(App& app) {
  if (auto s = app.state<PushService>()) return s;
  app.manage<PushService>(make_desktop_push_service());
  // Looked up again, so the caller gets what the application holds.
  return app.state<PushService>();
}

}  // namespace wux::platform::push
