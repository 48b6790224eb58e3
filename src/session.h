#pragma once
// The page's chat sessions in the active account's store: full save, delta save, load.
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::platform {
class App;
}

namespace wux::session {

Status save_sessions(platform::App& app, std::string_view data);
Status save_sessions_delta(platform::App& app, std::string_view data);
// The envelope's JSON text, or "[]".
Result<std::string> load_sessions(platform::App& app);

}  // namespace wux::session
