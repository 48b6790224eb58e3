#pragma once
// Managed state of the microphone: the active capture session and the request ids.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "src/mic/poison.h"
#include "src/mic/release.h"

namespace wux::mic {

// One accepted start's session, as the commands see it; the worker holds its own
// references to the flags and the release signal.
struct ActiveSession {
  std::uint64_t request_id = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> mute;
  std::shared_ptr<ReleaseSignal> release;
};

// One for the process: every page and window shares the one microphone, so their calls are
// ordered by one latest id and reach the one registered session, whoever sends them.
struct MicState {
  PoisonMutex mutex;  // a poisoned state answers "native_state_unavailable"
  std::optional<ActiveSession> active;  // guarded by mutex
  // The highest id seen by an accepted start or by any stop (guarded by mutex).
  std::uint64_t latest_request_id = 0;

  ~MicState() {
    if (active) active->stop->store(true);
  }
};

}  // namespace wux::mic
