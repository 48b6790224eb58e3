#pragma once
// Single instance: the first process holds a lock and listens on a Unix socket in a
// per-user 0700 folder; a second launch hands over its arguments and working folder,
// then exits with status 0. Peers of another user are refused.
//
// A hand-over: the start sends a 4-byte big-endian length and a JSON object {argv, cwd}; the
// instance answers one byte from its main thread, 1 when it takes the launch, 0 when its exit
// has begun. An instance acts on a launch only once its 1 is written; a start that stops
// waiting first shuts its reading down, so a 1 written after that fails and the launch is
// not acted on, while one that came before still counts. No answer (0, the end of the
// connection, or none within the bound) leaves the start waiting for the lock.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core.h"

namespace wux::platform {

using SecondLaunch = std::function<void(CoreApp&, const std::vector<std::string>& argv, const std::string& cwd)>;

// The per-user folder that holds the lock and the socket: $XDG_RUNTIME_DIR/<id> when that
// is usable, else /tmp/<id>-<uid>; created 0700 and checked to be ours.
Result<std::string> instance_folder(const std::string& identifier);

// Sends argv and cwd to the instance listening in `folder`, waiting for its answer until
// `until`. Ok once it took them; otherwise it does not act on them.
Status hand_over(const std::string& folder, const std::vector<std::string>& argv, const std::string& cwd,
                 std::chrono::steady_clock::time_point until);

class SingleInstanceService final : public Service {
 public:
  explicit SingleInstanceService(SecondLaunch callback) : callback_(std::move(callback)) {}
  ~SingleInstanceService() override;
  std::string name() const override { return "single-instance"; }
  // A second process hands over and ends here with status 0.
  Status init(CoreApp& app) override;
  // Further listeners of second launches (the deep-link service), called on the main thread
  // in the order the launches came.
  void add_listener(SecondLaunch l);

  static constexpr std::size_t kMaxMessage = 1 << 20;
  // How long a second start waits in all: for the instance's answer, and for an instance that
  // does not take its hand-over to end.
  static constexpr std::chrono::milliseconds kHandOverWait{10'000};
  // How long a start tries to reach an instance that holds the lock but does not listen yet.
  static constexpr std::chrono::milliseconds kListenWait{2'000};
  // How long the instance waits for each part of a start's message.
  static constexpr std::chrono::milliseconds kReadWait{2'000};

 private:
  void serve(CoreApp& app);
  SecondLaunch callback_;
  std::mutex m_;
  std::vector<SecondLaunch> listeners_;
  int lock_fd_ = -1, listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string socket_path_;
};

}  // namespace wux::platform
