/*
 * Gives each lane at most one pool task, which empties the queue in posting order and ends, so an
 * idle lane holds no thread.
 */
#include "src/lib/serial_lane.h"

namespace wux {

void SerialLane::post(std::function<void()> job) {
  {
    std::lock_guard l(m_);
    q_.push_back(std::move(job));
    if (running_) return;
    running_ = true;
  }
  rt_.spawn_blocking([self = shared_from_this()] { self->drain(); });
}

void SerialLane::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard l(m_);
      if (q_.empty()) {
        // Cleared under the lock that saw the queue empty, so no job is stranded.
        running_ = false;
        return;
      }
      job = std::move(q_.front());
      q_.pop_front();
    }
    job();
  }
}

std::shared_ptr<SerialLane> SerialLanes::lane(platform::Runtime& rt, const std::string& name) {
  std::lock_guard l(m_);
  auto& p = lanes_[name];
  if (!p) p = std::make_shared<SerialLane>(rt);
  return p;
}

}  // namespace wux
