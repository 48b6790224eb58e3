/*
 * Plays the system's push service inside the simulator: a SimPush object records what the
 * application installs and requests, and the control verbs read that record or call the stored
 * handlers. install_sim_push puts the object into the application's state, and every verb looks it
 * up there again through sim_push. The application has to install its handlers first, and for a
 * token or a failure also register for remote notifications; until then the delivering verbs
 * answer with an error.
 */
#include "platform/sim/sim_push.h"

#include <mutex>
#include <random>

#include <fmt/format.h>

#include "base/json.h"
#include "platform/push.h"
#include "platform/sim/control.h"
#include "platform/sim/sim_app.h"

namespace wux::platform::sim {
namespace {

// The user info a click carries: a JSON value, a value JSON cannot express, or bytes
// that the writer hands back as they are.
class SimUserInfo final : public push::UserInfo {
 public:
  std::optional<json> value;
  std::optional<std::string> raw;
  bool invalid = false;
  // `invalid` overrides the other two fields, while raw text passes unparsed. A payload of 5 is
  // refused here, although serialize() would still give "5".
  bool is_valid_json_object() const override {
    // The writer takes only objects and arrays at the top.
    return !invalid && (raw || (value && (value->is_object() || value->is_array())));
  }
  // Raw text wins when a click carries both `raw` and `payload`; with `invalid` alone there is
  // nothing to write.
  std::optional<std::string> serialize() const override {
    if (raw) return *raw;
    if (value) return value->dump();
    return std::nullopt;
  }
};

// Main thread only: the verbs and the application both run there.
class SimPush final : public push::PushService {
 public:
  std::optional<std::string> bundle_path() override { return "/Applications/Wux.app"; }
  Status install_registration_handlers(push::RegistrationHandlers h) override {
    registration = std::move(h);
    has_registration = true;
    return Ok();
  }
  Status install_center_handlers(push::CenterHandlers h) override {
    center = std::move(h);
    has_center = true;
    return Ok();
  }
  void request_authorization(std::uint32_t options, std::function<void(bool)> done) override {
    // Stored before the callback, which runs inside this call, so the request is already on record
    // when the application hears the answer.
    authorization = options;
    if (done) done(true);
  }
  void register_for_remote_notifications() override { registered = true; }

  push::RegistrationHandlers registration;
  push::CenterHandlers center;
  // The first two tell only that an install call came. The delivering verbs test the single
  // handler they need, since an installed set may lack it.
  bool has_registration = false, has_center = false, registered = false;
  // Empty until the application asks, which push.state shows as null; a request with options 0
  // shows 0.
  std::optional<std::uint32_t> authorization;
};

Result<std::shared_ptr<SimPush>> sim_push(SimApp& app) {
  auto s = std::dynamic_pointer_cast<SimPush>(app.state<push::PushService>());
  if (!s) return Err("the push service is not the simulated one");
  return s;
}

// Turns pairs of digits of either case into bytes: "0aFF" gives 0*16+10 = 10 and 15*16+15 = 255.
Result<std::string> token_bytes(const json& r) {
  auto it = r.find("hex");
  if (it == r.end()) {
    std::random_device rd;
    std::string out(32, '\0');
    for (auto& c : out) c = static_cast<char>(rd() & 0xFF);
    return out;
  }
  if (!it->is_string()) return Err("`hex` must be a string of hex digits");
  const auto& hex = it->get_ref<const std::string&>();
  // An even length guarantees the loop below a second digit for each first one.
  if (hex.size() % 2) return Err("`hex` must hold whole bytes");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return Err("`hex` must be a string of hex digits");
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

void register_push_verbs() {
  // Verbs are registered once per process, however many applications are set up. The lambdas
  // capture nothing and work on the application passed to them.
  static std::once_flag once;
  std::call_once(once, [] {
    register_control_verb("push.state", [](SimApp& app, const json&) -> Result<ordered_json> {
      auto s = sim_push(app);
      WUX_TRY(s);
      return ordered_json{{"bundle", *(*s)->bundle_path()},
                          {"registration_handlers", (*s)->has_registration},
                          {"center_handlers", (*s)->has_center},
                          {"authorization", (*s)->authorization ? ordered_json(*(*s)->authorization) : ordered_json()},
                          {"registered", (*s)->registered}};
    });
    register_control_verb("push.token", [](SimApp& app, const json& r) -> Result<ordered_json> {
      auto s = sim_push(app);
      WUX_TRY(s);
      // No verb clears `registered`, so tokens and failures can be sent repeatedly and in any
      // order.
      if (!(*s)->registered || !(*s)->registration.did_register) return Err("nothing is registered for remote notifications");
      auto bytes = token_bytes(r);
      WUX_TRY(bytes);
      (*s)->registration.did_register(*bytes);
      std::string hex;
      // Reading the bytes as unsigned and padding to two digits keeps 255 as "ff" and 10 as "0a".
      for (unsigned char c : *bytes) hex += fmt::format("{:02x}", c);
      return ordered_json(hex);
    });
    register_control_verb("push.fail", [](SimApp& app, const json& r) -> Result<ordered_json> {
      auto s = sim_push(app);
      WUX_TRY(s);
      if (!(*s)->registered || !(*s)->registration.did_fail) return Err("nothing is registered for remote notifications");
      std::optional<std::string> error;
      // An `error` that is not a string counts as left out, and the handler gets no description.
      if (auto it = r.find("error"); it != r.end() && it->is_string()) error = it->get<std::string>();
      (*s)->registration.did_fail(error);
      return ordered_json(nullptr);
    });
    register_control_verb("push.click", [](SimApp& app, const json& r) -> Result<ordered_json> {
      auto s = sim_push(app);
      WUX_TRY(s);
      if (!(*s)->center.did_receive) return Err("no notification center handler is installed");
      // Lives on this stack frame, so the pointer given to the handler is good only during the
      // call.
      SimUserInfo info;
      if (auto it = r.find("payload"); it != r.end()) info.value = *it;
      if (auto it = r.find("raw"); it != r.end() && it->is_string()) info.raw = it->get<std::string>();
      info.invalid = r.value("invalid", false);
      // A payload of JSON null still counts as user info; `invalid: false` by itself does not, and
      // the handler then gets a null pointer.
      const bool none = !info.value && !info.raw && !info.invalid;
      (*s)->center.did_receive(none ? nullptr : &info);
      return ordered_json(nullptr);
    });
    register_control_verb("push.arrive", [](SimApp& app, const json&) -> Result<ordered_json> {
      auto s = sim_push(app);
      WUX_TRY(s);
      // As with push.click, the handler alone decides: neither `registered` nor the authorization
      // is checked.
      if (!(*s)->center.will_present) return Err("no notification center handler is installed");
      return ordered_json((*s)->center.will_present());
    });
  });
}

}  // namespace

void install_sim_push(SimApp& app) {
  app.manage<push::PushService>(std::make_shared<SimPush>());
  register_push_verbs();
}

}  // namespace wux::platform::sim
