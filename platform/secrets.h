#pragma once
// Secrets at rest: one secret per (service, account), kept by the system's secret
// service. Two forms: libsecret on the session bus for the real program, and an
// in-memory one for the simulation and the tests.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace wux::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored secret, none when no item exists, or the backend's error text.
  virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
  // Adds the item or replaces its secret.
  virtual Status set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removes the item; an absent item is no failure.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// In-memory form. Failures can be scripted for tests: a set text makes every call
// of that kind fail with it until cleared.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  Status set(std::string_view service, std::string_view account, std::string_view secret) override;
  Status remove(std::string_view service, std::string_view account) override;

  void fail_get(std::optional<std::string> text);
  void fail_set(std::optional<std::string> text);
  void fail_remove(std::optional<std::string> text);
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<std::string> fail_get_, fail_set_, fail_remove_;
};

std::shared_ptr<MemorySecretStore> make_memory_store();

// Secret Service over libsecret. Every call runs asynchronously on a private main
// context and is cancelled after `timeout`, so a prompt or a dead daemon can never
// hang the caller.
std::shared_ptr<SecretStore> make_libsecret_store(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The process's store, set once at start (in-memory in the simulation, libsecret in
// the real executable). Null until set; callers then fail with kNoSecretStore.
std::shared_ptr<SecretStore> secret_store();
void set_secret_store(std::shared_ptr<SecretStore> store);

inline constexpr std::string_view kNoSecretStore = "no secret store is available";
// How a call's error text begins when the service did not answer in time: what the
// service does with the call later is not known.
inline constexpr std::string_view kNoAnswerText = "secret service did not answer within";

}  // namespace wux::platform
