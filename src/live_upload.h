#pragma once
// The live upload of study material: a local file streamed as a multipart form in one POST,
// with progress events to every window, answered by the service's `UploadResult`.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace wux::platform {
class App;
}

namespace wux::live_upload {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::live_upload";
inline constexpr std::size_t kReadBuffer = 65'536;
inline constexpr std::uint64_t kProgressStep = 262'144;
inline constexpr long kConnectTimeoutMs = 15'000;
inline constexpr long kTotalTimeoutMs = 300'000;
inline constexpr std::size_t kMessageChars = 200;
// The service's answer is small; more than this is refused rather than held in memory.
inline constexpr std::uint64_t kMaxResponse = 16u << 20;

// The whole upload; the reply is the `UploadResult` record.
Result<ordered_json> upload(platform::App& app, const std::string& path, const std::string& url,
                            const std::string& grant, const std::string& name, const std::string& session_id);

// A success body read as `UploadResult`, written back in the record's order; the error is the
// reader's description.
Result<ordered_json> parse_result(std::string_view body);
// The message of an unsuccessful answer: the `ErrorBody`'s message (and code), else the trimmed
// text cut to 200 characters, else "empty response".
std::string error_message(std::string_view body);

}  // namespace wux::live_upload
