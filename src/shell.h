#pragma once
// The agent's shell: one command line run by `sh -c` in a process group of its own, its
// standard output and standard error captured; when its time-out passes the whole group
// is ended (SIGTERM, then SIGKILL after a grace) before the answer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace wux::platform {
class Runtime;
}

namespace wux::shell {

struct CommandOutput {
  std::string output;
  std::int32_t exit_code = 0;
};

// {"output":...,"exit_code":...} in this order.
ordered_json to_json(const CommandOutput& o);

// Each output stream keeps at most this many bytes, and all running commands together at
// most 256 MiB; the rest is read and dropped.
inline constexpr std::size_t kStreamCap = 64u << 20;

// Runs `sh -c command` in `cwd` (absent: our working folder) with our standard input
// and environment. Waits without busy looping (poll on the pipes and the child's
// pidfd) until the child has ended and both pipes are closed, or the time-out
// (default 120000 ms) has passed. `stream_cap` exists for tests.
Result<CommandOutput> run_command(std::string_view command, const std::optional<std::string>& cwd,
                                  std::optional<std::uint64_t> timeout_ms, std::size_t stream_cap = kStreamCap);

// The same without a thread waiting while the command runs: its pipes and its end are
// watched by the runtime's reactor and handled on its workers, the time-out is a real-time
// wait of the runtime. `done` is called once, from a worker (or here when the spawn fails).
void run_command(platform::Runtime& rt, std::string_view command, const std::optional<std::string>& cwd,
                 std::optional<std::uint64_t> timeout_ms, std::function<void(Result<CommandOutput>)> done,
                 std::size_t stream_cap = kStreamCap);

// UTF-8 text of one stream's bytes; each maximal invalid sequence becomes U+FFFD.
std::string decode_output(std::string_view bytes);

}  // namespace wux::shell
