#include "src/lib/serial_lane.h"

namespace wux {

std::uint64_t SerialLane::ticket() {
  std::lock_guard l(m_);
  return next_++;
}

void SerialLane::wait_turn(std::uint64_t t) {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return serving_ == t; });
}

void SerialLane::done(std::uint64_t t) {
  {
    std::lock_guard l(m_);
    finished_.insert(t);
    while (!finished_.empty() && *finished_.begin() == serving_) {
      finished_.erase(finished_.begin());
      ++serving_;
    }
  }
  cv_.notify_all();
}

std::shared_ptr<SerialLane> SerialLanes::lane(const std::string& name) {
  std::lock_guard l(m_);
  auto& p = lanes_[name];
  if (!p) p = std::make_shared<SerialLane>();
  return p;
}

}  // namespace wux
