#pragma once
// Turns in arrival order: each call takes a ticket when it arrives (on the main thread) and
// its ordered step waits until every earlier ticket is done. A call that ends without its
// step gives its turn up without waiting.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace wux {

class SerialLane {
 public:
  std::uint64_t ticket();
  // Blocks until every ticket before `t` is done.
  void wait_turn(std::uint64_t t);
  // `t` has had its turn (or gives it up); later tickets may go.
  void done(std::uint64_t t);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0, serving_ = 0;
  std::set<std::uint64_t> finished_;  // done out of order, waiting for those before
};

// The lanes of one application by name (its managed state).
class SerialLanes {
 public:
  std::shared_ptr<SerialLane> lane(const std::string& name);

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<SerialLane>> lanes_;
};

}  // namespace wux
