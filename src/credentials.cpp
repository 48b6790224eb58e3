#include "src/credentials.h"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/os_error.h"
#include "platform/app.h"
#include "platform/secrets.h"
#include "src/data_store.h"

namespace wux::credentials {
namespace {

constexpr std::string_view kClearKey = "current_token";

// A change the secret service did not answer in time may still be made once the service
// runs again, after the caller was told it failed. What the caller was told stays true:
// the item as it was before (the token, or none) is put back before the next call.
std::mutex g_m;
std::optional<std::optional<std::string>> g_unsettled;

bool no_answer(const std::string& e) { return e.rfind(platform::kNoAnswerText, 0) == 0; }

Status settle(platform::SecretStore& store) {
  if (!g_unsettled) return Ok();
  Status st = *g_unsettled ? store.set(kService, kAccount, **g_unsettled) : store.remove(kService, kAccount);
  if (st) g_unsettled.reset();
  return st;
}

// Sets the token (or removes it, without one), remembering the item's earlier state when
// the outcome is unknown.
Status change(std::optional<std::string_view> token) {
  auto store = platform::secret_store();
  if (!store) return Err(std::string(platform::kNoSecretStore));
  std::lock_guard l(g_m);
  if (auto st = settle(*store); !st) return st;
  // A service that does not answer the read is not asked to change anything.
  auto before = store->get(kService, kAccount);
  if (!before && no_answer(before.error())) return Err(std::move(before.error()));
  Status st = token ? store->set(kService, kAccount, *token) : store->remove(kService, kAccount);
  if (!st && no_answer(st.error()) && before) g_unsettled = std::move(*before);
  return st;
}

Status keychain_set(std::string_view token) { return change(token); }
Status keychain_remove() { return change(std::nullopt); }

}  // namespace

Result<std::optional<std::string>> keychain_token() {
  auto store = platform::secret_store();
  if (!store) return Err(std::string(platform::kNoSecretStore));
  std::lock_guard l(g_m);
  WUX_TRY(settle(*store));
  return store->get(kService, kAccount);
}

std::string token_hint(std::string_view token) { return fmt::format("(len={})", token.size()); }

Status store_token(platform::App& app, std::string_view token) {
  if (auto r = data_store::device_delete_secure(app, kClearKey); !r) return r;
  return keychain_set(token);
}

std::optional<std::string> get_stored_token(platform::App& app) {
  std::optional<std::string> token;
  auto clear = data_store::device_get_result(app, kClearKey);
  if (clear && *clear && !(*clear)->empty()) {
    // The clear copy wins over the item; it is deleted only once the item holds it.
    token = **clear;
    if (auto r = keychain_set(*token); !r) {
      log::warn(kTarget, "[credentials] failed to move legacy token into keychain: {}", r.error());
    } else if (auto d = data_store::device_delete_secure(app, kClearKey); !d) {
      log::warn(kTarget, "[credentials] failed to remove legacy token copy: {}", d.error());
    }
  } else if (auto held = keychain_token(); held && *held) {
    token = **held;
  }
  if (token && !token->empty()) {
    log::info(kTarget, "[credentials] stored token loaded, {}", token_hint(*token));
    return token;
  }
  log::info(kTarget, "[credentials] no stored token found");
  return std::nullopt;
}

Status set_stored_token(platform::App& app, std::string_view token) {
  if (auto r = store_token(app, token); !r) {
    log::warn(kTarget, "[credentials] failed to persist token: {}", r.error());
    return r;
  }
  log::info(kTarget, "[credentials] token persisted, {}", token_hint(token));
  return Ok();
}

Status clear_stored_token(platform::App& app) {
  Status r = data_store::device_delete_secure(app, kClearKey);
  if (r) r = keychain_remove();
  if (!r) {
    log::warn(kTarget, "[credentials] failed to clear stored token: {}", r.error());
    return r;
  }
  log::info(kTarget, "[credentials] stored token cleared");
  return Ok();
}

void remove_leftover_device_copy(platform::App& app) {
  auto clear = data_store::device_get_result(app, kClearKey);
  if (!clear || !*clear || (*clear)->empty()) return;
  auto held = keychain_token();
  if (!held || !*held || **held != **clear) return;
  if (auto d = data_store::device_delete_secure(app, kClearKey); !d) {
    log::warn(kTarget, "[credentials] failed to remove legacy token copy: {}", d.error());
  } else {
    log::info(kTarget, "[credentials] removed legacy token copy, token already held in keychain");
  }
}

namespace {

constexpr std::string_view kLegacyFile = "app-auth.json";

// The import's lines keep the data store's target and words, whichever part writes them.
void remove_legacy_file(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec) log::warn(data_store::kTarget, "[data-store] failed to remove app-auth.json: {}", os_error_text(ec.value()));
}

// A clear file whose removal failed at an earlier start goes once the keychain holds it.
void remove_leftover_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  auto token = data_store::legacy_file_member(file.string(), "token");
  if (!token) return;
  auto held = keychain_token();
  if (!held || !*held || **held != *token) return;
  std::error_code rm;
  std::filesystem::remove(file, rm);
  if (rm) {
    log::warn(data_store::kTarget, "[data-store] failed to remove app-auth.json: {}", os_error_text(rm.value()));
  } else {
    log::info(data_store::kTarget, "[data-store] removed leftover app-auth.json, token already held in keychain");
  }
}

}  // namespace

void import_legacy_token(platform::App& app, const std::string& data_dir) {
  const std::filesystem::path file = std::filesystem::path(data_dir) / kLegacyFile;
  auto token = data_store::legacy_file_member(file.string(), "token");
  if (!token) return;
  if (auto r = store_token(app, *token); !r) {
    log::warn(data_store::kTarget, "[data-store] token migration failed: {}", r.error());
    return;
  }
  log::info(data_store::kTarget, "[data-store] migrated token, {}", token_hint(*token));
  remove_legacy_file(file);
}

void remove_leftover_copies(platform::App& app) {
  if (!app.folders().data.empty()) remove_leftover_file(std::filesystem::path(app.folders().data) / kLegacyFile);
  remove_leftover_device_copy(app);
}

}  // namespace wux::credentials
