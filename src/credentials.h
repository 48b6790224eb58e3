#pragma once
// The one sign-in token of the device, at rest in the system's secret store. Earlier
// versions kept it in clear under the device key `current_token`; such a copy is
// moved into the secret store on the first read and never written here.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::platform {
class App;
}

namespace wux::credentials {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::credentials";
// The secret store item of the token.
inline constexpr std::string_view kService = "com.davrel.wuxagent";
inline constexpr std::string_view kAccount = "sign-in-token";

// Deletes the clear copy, then holds the token in the secret store. No log line.
Status store_token(platform::App& app, std::string_view token);
// "(len=N)", N the byte length: the only form in which a token reaches a log line.
std::string token_hint(std::string_view token);

// The secret store's item: the token, none, or the store's error text.
Result<std::optional<std::string>> keychain_token();

// Commands of the page.
std::optional<std::string> get_stored_token(platform::App& app);
Status set_stored_token(platform::App& app, std::string_view token);
Status clear_stored_token(platform::App& app);

// At start: a clear copy under `current_token` whose removal failed before is removed
// once the secret store holds the same token.
void remove_leftover_device_copy(platform::App& app);

// The token's share of the data store's import of earlier versions' files. The first takes
// the token of `app-auth.json` in `data_dir` into the secret store and removes the file; the
// second, at every later start, removes the clear copies (that file and the device key)
// whose removal failed before, once the secret store holds the same token.
void import_legacy_token(platform::App& app, const std::string& data_dir);
void remove_leftover_copies(platform::App& app);

}  // namespace wux::credentials
