#pragma once
// The microphone commands: one capture session at a time, ordered by the page's request
// ids, with bounded waits for the first report and for the release; permission; listing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "platform/app.h"
#include "src/mic/state.h"

namespace wux::mic {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::mic";

// Where a command that waits gives its answer, once, from whichever thread settles its wait;
// none of them holds a thread while it waits.
template <class T>
using Done = std::function<void(Result<T>)>;

void mic_native_start(platform::App& app, MicState& state, platform::ChannelRef channel, std::uint64_t request_id,
                      bool muted, std::optional<std::string> preferred, Done<ordered_json> done);
void mic_native_stop(platform::App& app, MicState& state, std::uint64_t request_id, Done<std::nullptr_t> done);
void mic_permission_request(platform::App& app, Done<bool> done);

// The same for callers that may block until the answer (never a job of the runtime).
Result<ordered_json> mic_native_start(platform::App& app, MicState& state, platform::ChannelRef channel,
                                      std::uint64_t request_id, bool muted, std::optional<std::string> preferred);
Status mic_native_stop(platform::App& app, MicState& state, std::uint64_t request_id);
Status mic_native_set_muted(MicState& state, std::uint64_t request_id, bool muted);
Result<ordered_json> mic_native_devices(platform::App& app, bool output_snapshot);
std::string mic_permission_status();

// Tests: makes the start's first-report wait fail as a crashed waiting task would.
void set_report_wait_fault(bool on);
Result<bool> mic_permission_request(platform::App& app);

}  // namespace wux::mic
