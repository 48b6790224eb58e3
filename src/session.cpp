/*
 * Saves and loads the active account's chat sessions through data_store, opening that account's
 * database for each full save or load; delta saves are handed over whole.
 */
#include "src/session.h"

#include "base/json.h"
#include "base/log.h"
#include "src/data_store.h"

namespace wux::session {

Status save_sessions(platform::App& app, std::string_view data, const Turn& in_turn) {
  auto parsed = parse_json(data);
  if (!parsed) return Err("invalid sessions payload: " + parsed.error());
  // The callback must have run by the time in_turn returns: it refers to locals of this function,
  // and st is returned straight after.
  if (in_turn) {
    Status st = Ok();
    in_turn([&] { st = write_sessions(app, *parsed); });
    return st;
  }
  return write_sessions(app, *parsed);
}

Status write_sessions(platform::App& app, const json& parsed_envelope) {
  const json* parsed = &parsed_envelope;
  // Looked up when the write runs, so a save that waited its turn goes to the account active then.
  const std::string account = data_store::active_account_id(app);
  auto db = data_store::open_account_db(app, account);
  WUX_TRY(db);
  auto counts = data_store::write_envelope_guarded(*db, *parsed);
  WUX_TRY(counts);
  log::debug(data_store::kTarget, "[data-store] saved {} session(s) ({} non-empty) to '{}'", counts->sessions,
             counts->non_empty, account);
  return Ok();
}

Status save_sessions_delta(platform::App& app, std::string_view data) {
  return data_store::apply_sessions_delta(app, data);
}

Result<std::string> load_sessions(platform::App& app) {
  auto db = data_store::open_account_db(app, data_store::active_account_id(app));
  WUX_TRY(db);
  return data_store::read_sessions_envelope(*db);
}

}  // namespace wux::session
