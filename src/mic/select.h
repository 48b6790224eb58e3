#pragma once
// Which input device a session uses: the page's preferred device when present, else the
// system's default input (noting a built-in microphone when the default is Bluetooth);
// and the short stable tag the page sees for a device name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/audio/audio.h"

namespace wux::mic {

namespace select {

struct Choice {
  std::string name;
  std::string selection;  // "user" or "default"
};

// The choice, or "native_devices_unavailable", "native_no_input_device",
// "native_device_name_failed". Queries the system afresh on every call.
Result<Choice> choose(platform::audio::AudioSystem& sys, const std::optional<std::string>& preferred);

namespace coreaudio {
// One property's raw bytes (main element), or none when a query fails.
std::optional<std::vector<std::uint8_t>> get_bytes(platform::audio::AudioSystem& sys, platform::audio::ObjectId object,
                                                   std::uint32_t selector, std::uint32_t scope);
// The 4-byte device id of a system property ("dIn ", "dOut"), or none.
std::optional<platform::audio::ObjectId> device_id(platform::audio::AudioSystem& sys, std::uint32_t selector);
}  // namespace coreaudio

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::mic::select";

}  // namespace select

// The lowercase hex MD5 digest of the bytes.
std::string md5_hex(std::string_view bytes);

namespace capture {
// "input-" and the first 8 hex digits of the name's MD5 digest.
std::string device_tag(std::string_view name);
}  // namespace capture

}  // namespace wux::mic
