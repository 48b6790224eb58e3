// The microphone's waits through the control socket: a driven process (one started with
// --sim-control) can shorten them as the in-process tests do; nothing else can reach them.
#include "base/json.h"
#include "platform/sim/control.h"
#include "src/mic/waits.h"

namespace wux::mic {

void register_control_verbs() {
  platform::sim::register_control_verb("mic.waits", [](platform::sim::SimApp&, const json& r) -> Result<ordered_json> {
    Waits w = waits();
    const std::pair<const char*, std::chrono::milliseconds*> fields[] = {
        {"first_report_ms", &w.first_report}, {"release_ms", &w.release},  {"poll_ms", &w.poll},
        {"device_check_ms", &w.device_check}, {"silence_ms", &w.silence}, {"permission_ms", &w.permission},
    };
    for (auto& [key, field] : fields) {
      auto it = r.find(key);
      if (it == r.end()) continue;
      if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 600000)
        return Err(std::string(key) + " is a number of milliseconds up to 600000");
      *field = std::chrono::milliseconds(it->get<std::uint64_t>());
    }
    if (w.poll.count() == 0) return Err("poll_ms is at least 1");
    set_waits(w);
    ordered_json out;
    for (auto& [key, field] : fields) out[key] = field->count();
    return out;
  });
}

}  // namespace wux::mic
