#pragma once
// The system's remote (push) notification service as the application sees it: the bundle
// the process runs from, the two registration handlers (a device token, a failure), the
// notification center's handlers (presentation of a notification that arrives in the
// foreground, a click on one), the user's authorisation and the registration request.
// Handlers run on threads the service chooses.
//
// The Linux desktop has no push service and no application bundle, so its form only says
// so; the simulated form, driven by the control socket, plays the service for tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace wux::platform {
class App;
}

namespace wux::platform::push {

// The user info of a clicked notification, as the service hands it over.
class UserInfo {
 public:
  virtual ~UserInfo() = default;
  // Whether the value can be written as JSON at all.
  virtual bool is_valid_json_object() const = 0;
  // The value as JSON bytes; none when writing it fails.
  virtual std::optional<std::string> serialize() const = 0;
};

// Presentation options of a notification that arrives while the application is in front.
inline constexpr std::uint32_t kPresentSound = 2, kPresentList = 8, kPresentBanner = 16;
// Authorisation options.
inline constexpr std::uint32_t kAuthorizeSound = 2, kAuthorizeAlert = 4;

struct RegistrationHandlers {
  // The device token's bytes (empty when the service gave none); main thread.
  std::function<void(const std::string& token)> did_register;
  // The error's description, none when the service gave no error object; main thread.
  std::function<void(std::optional<std::string> description)> did_fail;
};

struct CenterHandlers {
  // The presentation options for a notification arriving in the foreground.
  std::function<std::uint32_t()> will_present;
  // A click on a notification: its user info, none when it has none.
  std::function<void(const UserInfo* user_info)> did_receive;
};

class PushService {
 public:
  virtual ~PushService() = default;
  // The path of the bundle the process runs from, none when there is no bundle.
  virtual std::optional<std::string> bundle_path() = 0;
  // Attaches the registration handlers; an error text when they cannot be attached.
  virtual Status install_registration_handlers(RegistrationHandlers h) = 0;
  // Installs the notification center's handlers; an error text when that fails.
  virtual Status install_center_handlers(CenterHandlers h) = 0;
  // Asks the user for the options; `done` gets the answer on a thread the service chooses.
  virtual void request_authorization(std::uint32_t options, std::function<void(bool granted)> done) = 0;
  // Registers for remote notifications; the answer comes through the registration handlers.
  virtual void register_for_remote_notifications() = 0;
};

// The Linux desktop: no bundle, so nothing is ever installed.
std::shared_ptr<PushService> make_desktop_push_service();

// The application's push service (kept as managed state); the desktop's when none was set.
std::shared_ptr<PushService> service(App& app);

}  // namespace wux::platform::push
