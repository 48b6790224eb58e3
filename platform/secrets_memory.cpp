/*
 * Holds the process-wide store pointer and the map-backed store. Callers take a shared copy of the
 * pointer under one mutex, then work on the store under its own. Each map operation checks its
 * scripted failure first, so a failing call leaves the items untouched.
 */
#include <mutex>

#include "platform/secrets.h"

namespace wux::platform {

namespace {
std::mutex g_store_m;
// Built on first use, so a call made during another file's static initialisation still finds a
// constructed pointer.
std::shared_ptr<SecretStore>& g_store() {
  static std::shared_ptr<SecretStore> s;
  return s;
}
}  // namespace

std::shared_ptr<SecretStore> secret_store() {
  // The lock covers only the copy; the caller's reference keeps the store alive if it is replaced
  // meanwhile.
  std::lock_guard lock(g_store_m);
  return g_store();
}

void set_secret_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(g_store_m);
  g_store() = std::move(store);
}

Result<std::optional<std::string>> MemorySecretStore::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(m_);
  if (fail_get_) return Err(*fail_get_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Status MemorySecretStore::set(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard lock(m_);
  if (fail_set_) return Err(*fail_set_);
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return Ok();
}

Status MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(m_);
  if (fail_remove_) return Err(*fail_remove_);
  items_.erase({std::string(service), std::string(account)});
  return Ok();
}

void MemorySecretStore::fail_get(std::optional<std::string> text) {
  // Presence is what counts: an empty text still fails calls, and only nullopt clears the failure.
  std::lock_guard lock(m_);
  fail_get_ = std::move(text);
}
void MemorySecretStore::fail_set(std::optional<std::string> text) {
  std::lock_guard lock(m_);
  fail_set_ = std::move(text);
}
void MemorySecretStore::fail_remove(std::optional<std::string> text) {
  std::lock_guard lock(m_);
  fail_remove_ = std::move(text);
}
std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(m_);
  return items_.size();
}

std::shared_ptr<MemorySecretStore> make_memory_store() { return std::make_shared<MemorySecretStore>(); }

}  // namespace wux::platform
