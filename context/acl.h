#pragma once
// The access tables of the application context and the check the framework runs for every
// page command: which `plugin:<area>|<command>` each window label may call, from which origin,
// and the scopes the file-system and opener services receive. The application's own commands
// (no prefix) are not decided here.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/context.h"

namespace wux::context {

// The framework's own command by which a page fetches queued IPC-channel data; never checked.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__WUX_CHANNEL__|fetch";

struct CommandGrant {
  // Execution context: local (the application's own content), or remote with a URL pattern.
  bool local = true;
  std::string remote_url;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over webview labels
  std::optional<std::uint64_t> scope_id;
};

// Scope entries are value trees; here each is an object with one key (`url` or `path`).
struct AccessScope {
  json allow = json::array();
  json deny = json::array();
};

struct AccessTables {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, AccessScope> command_scopes;
  std::map<std::string, AccessScope, std::less<>> global_scopes;
  bool check_app_commands = false;
};

// The built-in tables: 143 keys, 274 grants, one command scope, the "fs" and "opener" scopes.
AccessTables build_access_tables();

// Unix shell-style wildcard match, case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

class AccessControl final : public platform::AccessControl {
 public:
  explicit AccessControl(AccessTables t) : t_(std::move(t)) {}
  Status check(std::string_view command, std::string_view window, std::string_view webview,
               const platform::Origin& origin) const override;
  // The command scopes of the matching grants (allow entries), then the service's global scope.
  json scopes(std::string_view service, std::string_view command, std::string_view window,
              const platform::Origin& origin) const override;
  // The grants of `command` that match the caller.
  std::vector<const CommandGrant*> matching(std::string_view command, std::string_view window,
                                            std::string_view webview, const platform::Origin& origin) const;
  const AccessTables& tables() const { return t_; }

 private:
  AccessTables t_;
};

}  // namespace wux::context
