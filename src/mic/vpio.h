#pragma once
// The voice-processing (echo-cancelling) unit, used only when asked for with WUX_VPIO=1.
// This system has no such unit yet: an attempt that was asked for reports why, and the
// session records through the standard stream.
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace wux::mic::vpio {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::mic::vpio";

class VpioUnit {
 public:
  virtual ~VpioUnit() = default;
  virtual Status start() = 0;
  virtual std::uint32_t rate() const = 0;
  virtual const std::string& ducking() const = 0;
  // The largest magnitude since the last take (for the delivered-frames log line).
  virtual float take_peak() = 0;
};

// "native_vpio_opt_in_only" unless WUX_VPIO is exactly "1".
Result<std::unique_ptr<VpioUnit>> open();

}  // namespace wux::mic::vpio
