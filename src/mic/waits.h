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

}  // namespace wux::mic
