#pragma once
// Local state of the application: the data root `.wux-agent` in the home folder with
// the device store `device.db` and one `data.db` per account under `accounts`.
// Nothing is cached: every operation resolves the root, opens its own connection and
// closes it before it returns (except open_account_db, whose connection the caller owns).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "src/sqlite.h"

namespace wux::platform {
class App;
}

namespace wux::data_store {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::data_store";
inline constexpr std::string_view kPendingAccount = "_pending";

// ---- data root and databases ----
Result<std::string> root_dir(platform::App& app);
// Opens only when the database and its journal, log and shared memory are regular files or
// not there (a link at the database is followed). A folder or a socket at the database or at
// its link's end, or a link into a missing folder, SQLite's open refuses at once: the answer is
// its message and the path. Anything else there is left as it is and named in the answer.
// Either is said once a start in the log.
Result<sqlite::Db> open_db(const std::string& path);
Result<sqlite::Db> open_device_db(platform::App& app);

// A value, absent (no row), or an error text.
Result<std::optional<std::string>> device_get_result(platform::App& app, std::string_view key);
Status device_set(platform::App& app, std::string_view key, std::string_view value);
Status device_delete(platform::App& app, std::string_view key);
// As device_delete, for values that must not survive in the file: the delete runs with
// secure_delete on and the write-ahead log is checkpointed and truncated afterwards.
Status device_delete_secure(platform::App& app, std::string_view key);

Result<std::string> account_dir(platform::App& app, std::string_view account_id);
Result<sqlite::Db> open_account_db(platform::App& app, std::string_view account_id);
// Creates the account store's three tables when missing.
Status ensure_account_schema(sqlite::Db& db);
// `current_account` when stored and readable, else `_pending`.
std::string active_account_id(platform::App& app);
// Whole seconds since the Unix epoch; 0 before it.
std::int64_t now_ts();

// ---- chat sessions ----
struct EnvelopeCounts {
  std::size_t sessions = 0;   // entries of state.sessions, skipped ones included
  std::size_t non_empty = 0;  // stored entries whose messages array is non-empty
};
// Replaces every stored session and the three meta values in one transaction.
Result<EnvelopeCounts> write_envelope(sqlite::Db& db, const json& envelope);
// As write_envelope, refusing inside the write transaction to leave no non-empty
// session where two or more were stored.
Result<EnvelopeCounts> write_envelope_guarded(sqlite::Db& db, const json& envelope);
// The stored envelope as compact JSON, or "[]" for an account never saved to.
Result<std::string> read_sessions_envelope(sqlite::Db& db);
Status apply_sessions_delta(platform::App& app, std::string_view delta_text);
// The same on an open account connection: validation, then one transaction.
Status apply_sessions_delta(sqlite::Db& db, std::string_view delta_text);

inline constexpr std::string_view kEmptyOverwrite = "empty_overwrite_rejected: database was unchanged";

// ---- account switch ----
// Copies every row of `_pending` that the account lacks, then removes `_pending`.
Status merge_pending_into(platform::App& app, std::string_view account_id);
// The account id of a user id: MD5 of the trimmed text, 32 lowercase hex digits.
std::string account_id_for(std::string_view user_id);
// Reply of set_active_account: true when the active account changed.
Result<bool> set_active_account(platform::App& app, std::string_view user_id);

// ---- app settings ----
inline constexpr std::array<std::string_view, 8> APP_SETTING_KEYS = {
    "download_notifications_enabled", "autostart_default_applied", "onboarding_completed", "sat-package-promo-seen",
    "tutor_voice", "tutor_memory", "mic_device", "desktop_pet_enabled"};
Result<json> get_app_settings(platform::App& app);
// Saving `desktop_pet_enabled` closes the companion window ("0") or prepares it (any other
// text); a failed prepare is only logged.
Status set_app_setting(platform::App& app, std::string_view key, std::string_view value);
// What that setting does to the companion window. The shell puts it on the application at
// start (its shared state); without it the setting is only stored.
struct CompanionSwitch {
  std::function<void(platform::App&)> close;
  std::function<Status(platform::App&)> prepare;
};

// ---- account key-value store ----
inline constexpr std::array<std::string_view, 2> ACCOUNT_KV_KEYS = {"test-prep-ui", "test-prep-day-chat"};
Result<std::optional<std::string>> get_account_kv(platform::App& app, std::string_view key);
Status set_account_kv(platform::App& app, std::string_view key, std::string_view value);

// ---- one-time import of the files of earlier versions ----
void migrate_legacy_files(platform::App& app);
// The sign-in token's share of the import, which the credentials hold. The shell puts it on
// the application at start (its shared state). `import` takes the token of `app-auth.json`
// in the data folder into the secret store; `remove_leftovers` runs at every start once the
// import is recorded.
struct LegacyTokenImport {
  std::function<void(platform::App&, const std::string& data_dir)> import;
  std::function<void(platform::App&)> remove_leftovers;
};
// A legacy file's non-empty string member: none when the file is missing, larger than the
// import reads of a small file, or not UTF-8, is no JSON object, or the member is absent, not a
// string or empty.
std::optional<std::string> legacy_file_member(const std::string& path, const char* name);

}  // namespace wux::data_store
