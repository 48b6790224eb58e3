#pragma once
// Plays the page of every window over a Unix socket, one JSON object per line, so the
// whole process can be driven without a display. It carries a local page's rights.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim_app.h"

namespace wux::platform::sim {

class PageSocket {
 public:
  PageSocket(SimApp& app, std::string path);
  ~PageSocket();
  // Binds (mode 0600) and starts serving.
  Status start();

 private:
  struct Client;
  void accept_loop();
  void client_loop(std::shared_ptr<Client> c);
  void handle_line(const std::shared_ptr<Client>& c, const std::string& line);
  void broadcast(const std::string& line);

  SimApp& app_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex m_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::vector<std::thread> threads_;
  int observer_ = 0;
};

}  // namespace wux::platform::sim
