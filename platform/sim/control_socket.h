#pragma once
// Plays the user, the desktop and the clock of the headless process over a Unix socket
// (mode 0600, peers of this user only), one JSON object per line: {"id", "op", ...} is
// answered by {"id", "ok": value} or {"id", "err": text}. Each request runs on the main
// thread, in the order it came; the verbs are those registered in control.h.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/control.h"
#include "platform/sim/sim_app.h"

namespace wux::platform::sim {

// Runs one request on the calling thread (the main thread): the answer line's object.
ordered_json run_control_request(SimApp& app, const json& request);
// Parses one request line and runs it; the answer line without its newline.
std::string run_control_line(SimApp& app, std::string_view line);

// The verbs of the simulated desktop (windows, application, menus and tray, notifications,
// opener, monitors, channels, failures, clock). Safe to call more than once.
void register_desktop_verbs();

class ControlSocket {
 public:
  ControlSocket(SimApp& app, std::string path);
  ~ControlSocket();
  // Binds (mode 0600) and starts serving.
  Status start();

 private:
  struct Client;
  void accept_loop();
  void client_loop(std::shared_ptr<Client> c);

  SimApp& app_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex m_;
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace wux::platform::sim
