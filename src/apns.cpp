/*
 * Turns platform push callbacks into state the page can query and events it receives. The
 * once-guarded setup installs the registration handlers, then the notification center handlers,
 * and only then asks for authorization, whose callback requests registration. A token is stored as
 * hex before it is emitted. A click is queued before its event is posted, so a page that misses
 * the event can still fetch the payload. Token and click queue have separate mutexes, and neither
 * is held while the page is being notified.
 */
#include "src/apns.h"

#include <deque>
#include <mutex>

#include "base/log.h"
#include "platform/app.h"
#include "platform/push.h"
#include "src/notification.h"

namespace wux::apns {
namespace {

// The push state of one application (the process has one): LATEST_TOKEN, PENDING_CLICKS
// and the once-guard of init.
struct ApnsState {
  std::mutex token_m;
  std::optional<std::string> latest_token;
  std::mutex clicks_m;
  std::deque<ordered_json> pending_clicks;
  std::once_flag init;
};

// The installed handlers keep a reference to this object, so it must outlive them.
ApnsState& state(platform::App& app) { return *app.shared_state<ApnsState>(); }

constexpr std::uint32_t kAuthorization = platform::push::kAuthorizeSound | platform::push::kAuthorizeAlert;
constexpr std::uint32_t kForeground =
    platform::push::kPresentSound | platform::push::kPresentList | platform::push::kPresentBanner;

// Missing, invalid, unserializable, empty or unparsable user info all end as an empty object, so a
// click without usable data is still queued and still raises the window.
ordered_json extract_user_info_json(const platform::push::UserInfo* info) {
  if (!info) return ordered_json::object();
  if (!info->is_valid_json_object()) {
    log::warn(kTarget, "[APNs] notification userInfo is not valid JSON");
    return ordered_json::object();
  }
  auto bytes = info->serialize();
  if (!bytes) {
    log::warn(kTarget, "[APNs] failed to serialize notification userInfo");
    return ordered_json::object();
  }
  if (bytes->empty()) return ordered_json::object();
  auto v = parse_ordered_json(*bytes);
  if (!v) return ordered_json::object();
  return std::move(*v);
}

void did_register(platform::App& app, ApnsState& st, const std::string& token) {
  if (token.empty()) {
    log::warn(kTarget, "[APNs] received empty device token");
    return;
  }
  const std::string hex = token_hex(token);
  // Never the token itself.
  log::info(kTarget, "[APNs] device token registered: {}", hex.size());
  {
    // The lock ends with this block, before the emit, so code reached from the emit can call
    // latest_token without blocking on this mutex.
    std::lock_guard l(st.token_m);
    st.latest_token = hex;
  }
  (void)app.emit_to("main", "apns-token", hex);
}

void did_fail(std::optional<std::string> description) {
  log::error(kTarget, "[APNs] register for remote notifications failed: {}", description.value_or("unknown error"));
}

void did_receive(platform::App& app, ApnsState& st, const platform::push::UserInfo* info) {
  ordered_json payload = extract_user_info_json(info);
  log::info(kTarget, "[APNs] notification clicked: {}", dump_compact(payload));
  {
    std::lock_guard l(st.clicks_m);
    // The queue gets a copy because the original is moved into the posted task below. Emitting the
    // event does not remove the entry; only take_pending_click does.
    st.pending_clicks.push_back(payload);
  }
  app.post([a = &app, payload = std::move(payload)] {
    notification::activate_window_cocoa(*a);
    (void)a->emit_to_ordered("main", "apns-notification-clicked", payload);
  });
}

void init_once(platform::App& app) {
  auto svc = platform::push::service(app);
  auto bundle = svc->bundle_path();
  constexpr std::string_view kApp = ".app";
  // The length test must come first: for a path shorter than four characters the unsigned
  // subtraction would wrap. With "/A/B.app", eight characters, the comparison starts at position 4
  // and matches; "/A/B.app/" does not.
  if (!bundle || bundle->size() < kApp.size() || bundle->compare(bundle->size() - kApp.size(), kApp.size(), kApp) != 0) {
    log::info(kTarget, "[APNs] not running from an .app bundle (development run), push registration skipped");
    return;
  }
  ApnsState& st = state(app);
  platform::App* a = &app;

  platform::push::RegistrationHandlers reg;
  reg.did_register = [a, &st](const std::string& token) { did_register(*a, st, token); };
  reg.did_fail = [](std::optional<std::string> d) { did_fail(std::move(d)); };
  if (auto r = svc->install_registration_handlers(std::move(reg)); !r) {
    log::error(kTarget, "[APNs] install app delegate methods failed: {}", r.error());
    return;
  }
  platform::push::CenterHandlers center;
  center.will_present = [] { return kForeground; };
  center.did_receive = [a, &st](const platform::push::UserInfo* info) { did_receive(*a, st, info); };
  if (auto r = svc->install_center_handlers(std::move(center)); !r) {
    log::error(kTarget, "[APNs] install notification center delegate failed: {}", r.error());
    return;
  }
  svc->request_authorization(kAuthorization, [a](bool granted) {
    log::info(kTarget, "[APNs] notification authorization granted: {}", granted);
    // Registered whatever the answer.
    a->post([a] { platform::push::service(*a)->register_for_remote_notifications(); });
  });
}

}  // namespace

std::string token_hex(std::string_view bytes) {
  // The loop variable is unsigned so that bytes from 0x80 up give an index of 8 to 15, not a
  // negative one. Byte 0xAF becomes "af" and 0x05 becomes "05", keeping the leading zero.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

void init(platform::App& app) {
  ApnsState& st = state(app);
  // An early return from init_once also uses up the guard, so a failed handler installation is not
  // retried by later calls.
  std::call_once(st.init, [&] { init_once(app); });
}

std::optional<std::string> latest_token(platform::App& app) {
  ApnsState& st = state(app);
  std::lock_guard l(st.token_m);
  return st.latest_token;
}

ordered_json take_pending_click(platform::App& app) {
  ApnsState& st = state(app);
  std::lock_guard l(st.clicks_m);
  // An empty queue gives JSON null, distinct from the empty object queued for a click without
  // usable data.
  if (st.pending_clicks.empty()) return nullptr;
  ordered_json v = std::move(st.pending_clicks.front());
  st.pending_clicks.pop_front();
  return v;
}

}  // namespace wux::apns
