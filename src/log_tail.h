#pragma once
// The tail of the application's own log file, for the page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::platform {
class App;
}

namespace wux::log_tail {

inline constexpr std::uint64_t kMaxTail = 16777216;  // 16 MiB
inline constexpr std::string_view kLogFileName = "wux-agent.log";

// The last min(size, limit) bytes of `wux-agent.log` in the application's log folder,
// plus whatever the logger appends while they are read. No file gives "".
Result<std::string> read_log_tail_impl(platform::App& app, std::optional<std::uint64_t> max_bytes);

// The same for any file path (the blocking work itself).
Result<std::string> read_tail(const std::string& path, std::optional<std::uint64_t> max_bytes);

}  // namespace wux::log_tail
