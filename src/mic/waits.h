#pragma once
// Every thread wait of the microphone in one place, so tests can shorten them.
#include <chrono>

namespace wux::mic {

struct Waits {
  std::chrono::milliseconds first_report{8000};
  std::chrono::milliseconds release{2000};
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds device_check{1000};
  std::chrono::milliseconds silence{2000};
  std::chrono::milliseconds permission{120000};
};

// The process's waits; tests replace them before starting sessions.
Waits waits();
void set_waits(const Waits& w);

// Registers the control-socket verb "mic.waits", which reads and sets them in a driven
// process: {"first_report_ms", "release_ms", "poll_ms", "device_check_ms", "silence_ms",
// "permission_ms"}, each optional; it answers all six as now set.
void register_control_verbs();

}  // namespace wux::mic
