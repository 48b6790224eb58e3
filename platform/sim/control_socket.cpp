#include "platform/sim/control_socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "base/thread_name.h"
#include "platform/unix_socket.h"

namespace wux::platform::sim {

ordered_json run_control_request(SimApp& app, const json& req) {
  const ordered_json id = ordered_json::parse(req.contains("id") ? req["id"].dump() : "null");
  auto op = req.find("op");
  if (op == req.end() || !op->is_string()) return {{"id", id}, {"err", "a request needs a string `op`"}};
  const ControlVerb* verb = find_control_verb(op->get<std::string>());
  if (!verb) return {{"id", id}, {"err", "unknown op: " + op->get<std::string>()}};
  Result<ordered_json> r = Err(std::string());
  try {
    r = (*verb)(app, req);
  } catch (const std::exception& e) {
    r = Err(std::string("bad request: ") + e.what());
  }
  if (!r) return {{"id", id}, {"err", r.error()}};
  return {{"id", id}, {"ok", std::move(*r)}};
}

std::string run_control_line(SimApp& app, std::string_view line) {
  auto req = parse_json(std::string(line));
  if (!req || !req->is_object()) return dump_compact(ordered_json{{"id", nullptr}, {"err", "each line must be one JSON object"}});
  return dump_compact(run_control_request(app, *req));
}

// One connection. Requests are answered in order: the reader hands each line to the main
// thread and waits for its answer before it reads the next. The reader closes its
// descriptor when it leaves, under the socket's lock, so a writer that is no longer read
// sees the end at once.
struct ControlSocket::Client {
  int fd = -1;  // -1 once closed
  std::thread thread;
  std::atomic<bool> done{false};  // the reader has left; the next accept reaps it
  bool send_line(std::string line) {
    line.push_back('\n');
    return send_all(fd, line.data(), line.size());
  }
};

ControlSocket::ControlSocket(SimApp& app, std::string path) : app_(app), path_(std::move(path)) {}

ControlSocket::~ControlSocket() {
  stop_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  {
    std::lock_guard l(m_);
    for (auto& c : clients_)
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : clients_) c->thread.join();
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

Status ControlSocket::start() {
  register_desktop_verbs();
  auto fd = listen_private(path_, 4);
  WUX_TRY(fd);
  fd_ = *fd;
  accept_ = std::thread([this] { accept_loop(); });
  return Ok();
}

void ControlSocket::accept_loop() {
  set_thread_name("wux-sim-control");
  for (;;) {
    const int c = accept_same_user(fd_, stop_);
    if (c < 0) return;
    // A reader that stops reading cannot hold the main thread's answer for long.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto client = std::make_shared<Client>();
    client->fd = c;
    std::lock_guard l(m_);
    // Connections that ended give back their thread (their descriptor is closed already),
    // so a driver that connects once per request never runs the process out of threads.
    std::erase_if(clients_, [](const std::shared_ptr<Client>& old) {
      if (!old->done) return false;
      old->thread.join();
      return true;
    });
    clients_.push_back(client);
    client->thread = std::thread([this, client] {
      client_loop(client);
      {
        std::lock_guard cl(m_);
        ::close(client->fd);
        client->fd = -1;
      }
      client->done = true;
    });
  }
}

void ControlSocket::client_loop(std::shared_ptr<Client> c) {
  set_thread_name("wux-sim-client");
  std::string buf;
  char chunk[16384];
  constexpr std::size_t kMaxLine = 16u << 20;
  std::size_t scanned = 0;
  while (!stop_) {
    const ssize_t n = ::read(c->fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const auto nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      std::string line = buf.substr(start, nl - start);
      start = nl + 1;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      // Runs on the main thread; the answer comes back here.
      auto answer = std::make_shared<std::promise<std::string>>();
      auto fut = answer->get_future();
      SimApp* app = &app_;
      app_.post([app, answer, line = std::move(line)] { answer->set_value(run_control_line(*app, line)); });
      while (fut.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout)
        if (stop_ || app_.quit()) return;
      if (!c->send_line(fut.get())) return;
    }
    buf.erase(0, start);
    scanned = buf.size();
    if (buf.size() > kMaxLine) {
      // Told why, where the client still reads; the rest of the line is not read.
      (void)c->send_line(dump_compact(ordered_json{{"id", nullptr}, {"err", "a request line must stay within 16 MiB"}}));
      return;
    }
  }
}

}  // namespace wux::platform::sim
