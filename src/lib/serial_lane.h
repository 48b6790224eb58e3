#pragma once
// Jobs on the runtime's blocking pool that run one at a time in the order they were queued.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime.h"

namespace wux {

class SerialLane : public std::enable_shared_from_this<SerialLane> {
 public:
  explicit SerialLane(platform::Runtime& rt) : rt_(rt) {}
  // Queues the job; it starts once every job queued before it has ended.
  void post(std::function<void()> job);

 private:
  void drain();
  platform::Runtime& rt_;
  std::mutex m_;
  std::deque<std::function<void()>> q_;
  bool running_ = false;
};

// The lanes of one application by name (its managed state).
class SerialLanes {
 public:
  std::shared_ptr<SerialLane> lane(platform::Runtime& rt, const std::string& name);

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<SerialLane>> lanes_;
};

}  // namespace wux
