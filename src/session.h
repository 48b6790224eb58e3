#pragma once
// The page's chat sessions in the active account's store: full save, delta save, load.
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace wux::platform {
class App;
}

namespace wux::session {

// `in_turn` runs the write once the saves sent before have been written; the text is read
// before, beside other saves. Without it the write runs at once.
using Turn = std::function<void(const std::function<void()>&)>;
Status save_sessions(platform::App& app, std::string_view data, const Turn& in_turn = {});
// The write of a parsed envelope.
Status write_sessions(platform::App& app, const json& envelope);
Status save_sessions_delta(platform::App& app, std::string_view data);
// The envelope's JSON text, or "[]".
Result<std::string> load_sessions(platform::App& app);

}  // namespace wux::session
