#pragma once
// The agent's shell: one command line run by `sh -c` in a process group of its own, its
// standard output and standard error captured; when its time-out passes the whole group
// is killed (SIGKILL) before the answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

#include "platform/admission.h"

namespace wux::platform {
class App;
class Runtime;
}

namespace wux::shell {

struct CommandOutput {
  std::string output;
  std::int32_t exit_code = 0;
};

// {"output":...,"exit_code":...} in this order.
ordered_json to_json(const CommandOutput& o);

// Each output stream keeps at most this many bytes; the rest is read and dropped.
inline constexpr std::size_t kStreamCap = 64u << 20;

// What the commands of one application share.
// - Turns to run: each running command holds three descriptors (two pipes and the child's
//   pidfd; five while it is started) and a process. Sixty-four at most run at once, at most
//   a quarter of them one page's, so that the databases, the log, the page sockets and the
//   transfers keep the descriptors they need even at a limit of 1024. The others wait their
//   turn holding no descriptor and no thread; the time-out counts from the start.
// - Output memory: each stream keeps its first kFloor bytes in any case; past that a
//   command draws on its page's share (half of 256 MiB), so one page's floods cut only its
//   own output.
struct Bounds {
  static constexpr std::uint64_t kSlots = 64;
  static constexpr std::uint64_t kSlotsPerPage = kSlots / 4;
  static constexpr std::size_t kFloor = 512u << 10;
  static constexpr std::uint64_t kOutput = 256u << 20;
  static constexpr std::uint64_t kOutputPerPage = kOutput / 2;
  // How long a command may wait for its turn.
  static constexpr platform::Millis kTurnWait{300'000};

  explicit Bounds(platform::Runtime& rt);
  platform::Admission slots, output;
};
// The application's bounds, made on first use.
std::shared_ptr<Bounds> bounds_of(platform::App& app);

// Runs `sh -c command` in `cwd` (absent: our working folder) with our standard input
// and environment. Waits without busy looping (poll on the pipes and the child's
// pidfd) until the child has ended and both pipes are closed, or the time-out
// (default 120000 ms) has passed. `stream_cap` exists for tests.
Result<CommandOutput> run_command(std::string_view command, const std::optional<std::string>& cwd,
                                  std::optional<std::uint64_t> timeout_ms, std::size_t stream_cap = kStreamCap);

// The same without a thread waiting while the command runs: it waits for its turn among the
// commands of `caller` (a page) and of all, then its pipes and its end are watched by the
// runtime's reactor and handled on its workers, the time-out is a real-time wait of the
// runtime. `done` is called once, from a worker (or here).
void run_command(platform::Runtime& rt, std::shared_ptr<Bounds> bounds, const std::string& caller, std::string_view command,
                 const std::optional<std::string>& cwd, std::optional<std::uint64_t> timeout_ms,
                 std::function<void(Result<CommandOutput>)> done, std::size_t stream_cap = kStreamCap);

// UTF-8 text of one stream's bytes; each maximal invalid sequence becomes U+FFFD.
std::string decode_output(std::string_view bytes);

}  // namespace wux::shell
