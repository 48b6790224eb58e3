#pragma once
// Managed state of the microphone: the active capture session and the request ids.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace wux::mic {

// One capture session's controls, shared with its worker.
struct CaptureSession {
  std::atomic<bool> stop{false};
  std::atomic<bool> muted{false};
  std::uint64_t request_id = 0;
};

struct MicState {
  std::mutex mutex;
  std::shared_ptr<CaptureSession> active;  // none while idle
  std::uint64_t active_request_id = 0;
  std::uint64_t latest_seen_request_id = 0;
};

}  // namespace wux::mic
