#include "platform/app.h"
#include "src/credentials.h"
#include "src/data_store.h"
#include "src/install_id.h"
#include "src/language.h"
#include "src/lib/commands.h"
#include "src/session.h"

namespace wux {
namespace {

ordered_json string_or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// The databases the quick commands may wait on: the device's, and the active account's
// (which also reads the device's, a read that no writer holds up).
constexpr std::string_view kDeviceDb = "device";
constexpr std::string_view kAccountDb = "account";

}  // namespace

void register_store_commands(CommandTable& t) {
  // ---- sessions (the quick lane: the store's calls never wait behind long jobs) ----
  t.quick_on<>(kAccountDb, "load_sessions", {}, [](Call& c) -> Reply {
    auto text = session::load_sessions(c.app);
    WUX_TRY(text);
    return ordered_json(std::move(*text));
  });
  // Saves of the account's sessions apply in the order the page sent them.
  t.async_in_order<std::string>(
      "save_sessions", "sessions", {"data"},
      [](Call& c, std::string data) -> Reply { return null_or(session::save_sessions(c.app, data, c.in_turn)); },
      Pace::Quick, kAccountDb);
  t.async_in_order<std::string>(
      "save_sessions_delta", "sessions", {"data"},
      [](Call& c, std::string data) -> Reply {
        Status st = Ok();
        c.in_turn([&] { st = session::save_sessions_delta(c.app, data); });
        return null_or(st);
      },
      Pace::Quick, kAccountDb);

  // ---- settings and account keys ----
  t.quick_on<>(kDeviceDb, "get_app_settings", {}, [](Call& c) -> Reply {
    auto s = data_store::get_app_settings(c.app);
    WUX_TRY(s);
    return ordered_json(*s);  // members keep their ascending order
  });
  t.sync<std::string, std::string>("set_app_setting", {"key", "value"}, [](Call& c, std::string key, std::string value) {
    return null_or(data_store::set_app_setting(c.app, key, value));
  });
  t.quick_on<std::string>(kAccountDb, "get_account_kv", {"key"}, [](Call& c, std::string key) -> Reply {
    auto v = data_store::get_account_kv(c.app, key);
    WUX_TRY(v);
    return string_or_null(*v);
  });
  t.quick_on<std::string, std::string>(kAccountDb, "set_account_kv", {"key", "value"},
                                       [](Call& c, std::string key, std::string value) -> Reply {
                                         return null_or(data_store::set_account_kv(c.app, key, value));
                                       });
  t.sync<std::string>("set_active_account", {"userId"}, [](Call& c, std::string user_id) -> Reply {
    auto changed = data_store::set_active_account(c.app, user_id);
    WUX_TRY(changed);
    return ordered_json(*changed);
  });

  // ---- sign-in token ----
  // The secret service may be slow or stalled: its calls run off the main thread, one at a
  // time in the order the page sent them.
  t.async_in_order<>("get_stored_token", "credentials", {}, [](Call& c) -> Reply {
    std::optional<std::string> token;
    c.in_turn([&] { token = credentials::get_stored_token(c.app); });
    return string_or_null(token);
  });
  t.async_in_order<std::string>("set_stored_token", "credentials", {"token"}, [](Call& c, std::string token) -> Reply {
    Status st = Ok();
    c.in_turn([&] { st = credentials::set_stored_token(c.app, token); });
    return null_or(st);
  });
  t.async_in_order<>("clear_stored_token", "credentials", {}, [](Call& c) -> Reply {
    Status st = Ok();
    c.in_turn([&] { st = credentials::clear_stored_token(c.app); });
    return null_or(st);
  });

  // ---- UI language ----
  t.sync<std::string, std::optional<bool>>("set_app_language", {"language", "persist"},
                                           [](Call& c, std::string lang, std::optional<bool> persist) -> Reply {
                                             language::set_app_language(c.app, lang, persist.value_or(false));
                                             return ordered_json(nullptr);
                                           });
  t.sync<>("get_app_language", {}, [](Call& c) -> Reply { return string_or_null(language::get_app_language(c.app)); });
  t.sync<>("clear_app_language", {}, [](Call& c) -> Reply { return null_or(language::clear_app_language(c.app)); });

  // ---- install id ----
  t.sync<std::string>("get_or_create_install_id", {"candidate"}, [](Call& c, std::string candidate) -> Reply {
    auto id = install_id::get_or_create_install_id(c.app, candidate);
    WUX_TRY(id);
    return ordered_json(std::move(*id));
  });
}

}  // namespace wux
