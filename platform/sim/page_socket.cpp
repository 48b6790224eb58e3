#include "platform/sim/page_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/os_error.h"
#include "base/thread_name.h"
#include "platform/unix_socket.h"

namespace wux::platform::sim {

struct PageSocket::Client {
  int fd = -1;
  std::mutex wm;
  std::atomic<bool> open{true};
  void send_line(const std::string& line) {
    std::lock_guard l(wm);
    if (!open) return;
    std::string out = line + "\n";
    const char* p = out.data();
    std::size_t n = out.size();
    while (n) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        open = false;
        return;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
};

PageSocket::PageSocket(SimApp& app, std::string path) : app_(app), path_(std::move(path)) {}

PageSocket::~PageSocket() {
  stop_ = true;
  if (observer_) app_.remove_observer(observer_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  {
    std::lock_guard l(m_);
    for (auto& c : clients_) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (auto& c : clients_) ::close(c->fd);
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

Status PageSocket::start() {
  auto fd = listen_private(path_, 8);
  if (!fd) return Err(fd.error());
  fd_ = *fd;
  observer_ = app_.add_observer([this](const PageMessage& m) {
    ordered_json j;
    if (m.kind == PageMessage::Kind::Event) {
      j["event"] = m.event;
      j["window"] = m.window;
      auto payload = parse_ordered_json(m.payload_json);
      j["payload"] = payload ? *payload : ordered_json(nullptr);
    } else {
      j["channel"] = m.channel;
      if (m.binary)
        j["binary_b64"] = base64::encode(m.data);
      else
        j["text"] = m.data;
    }
    broadcast(dump_compact(j));
  });
  accept_ = std::thread([this] { accept_loop(); });
  return Ok();
}

void PageSocket::broadcast(const std::string& line) {
  std::vector<std::shared_ptr<Client>> cs;
  {
    std::lock_guard l(m_);
    cs = clients_;
  }
  for (auto& c : cs) c->send_line(line);
}

void PageSocket::accept_loop() {
  set_thread_name("wux-page-socket");
  for (;;) {
    const int c = accept_same_user(fd_, stop_);
    if (c < 0) return;
    auto client = std::make_shared<Client>();
    client->fd = c;
    std::lock_guard l(m_);
    clients_.push_back(client);
    threads_.emplace_back([this, client] { client_loop(client); });
  }
}

void PageSocket::client_loop(std::shared_ptr<Client> c) {
  set_thread_name("wux-page-client");
  std::string buf;
  char chunk[65536];
  constexpr std::size_t kMaxLine = 256u << 20;
  for (;;) {
    const ssize_t n = ::read(c->fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const auto nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      handle_line(c, buf.substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLine) break;
  }
  c->open = false;
  app_.close_channels_of_owner(reinterpret_cast<std::uintptr_t>(c.get()));
}

void PageSocket::handle_line(const std::shared_ptr<Client>& c, const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto req = parse_json(line);
  if (!req || !req->is_object()) {
    c->send_line(dump_compact(ordered_json{{"error", "each line must be one JSON object"}}));
    return;
  }
  const json id = req->contains("id") ? (*req)["id"] : json(nullptr);
  const ordered_json oid = ordered_json::parse(id.dump());
  std::string window = "main";
  if (auto it = req->find("window"); it != req->end() && it->is_string()) window = it->get<std::string>();

  if (auto f = req->find("fetch"); f != req->end()) {
    ordered_json out{{"id", oid}};
    const auto& serve = app_.context().serve;
    if (!f->is_string()) {
      out["status"] = 400;
      out["mime"] = "text/plain";
      out["body_b64"] = base64::encode("fetch needs a path");
    } else if (!serve) {
      out["status"] = 404;
      out["mime"] = "text/plain";
      out["body_b64"] = "";
    } else {
      const Response r = serve(f->get<std::string>());
      out["status"] = r.status;
      out["mime"] = r.mime;
      out["body_b64"] = base64::encode(r.body);
    }
    c->send_line(dump_compact(out));
    return;
  }
  if (auto nc = req->find("new_channel"); nc != req->end()) {
    auto ch = app_.new_channel(window, reinterpret_cast<std::uintptr_t>(c.get()));
    c->send_line(dump_compact(
        ordered_json{{"id", oid}, {"ok", fmt::format("__CHANNEL__:{}", ch->id())}, {"channel", ch->id()}}));
    return;
  }
  auto cmd = req->find("cmd");
  if (cmd == req->end() || !cmd->is_string()) {
    c->send_line(dump_compact(ordered_json{{"id", oid}, {"err", "a request needs a string `cmd`"}}));
    return;
  }
  Invocation inv;
  inv.window = window;
  inv.webview = window;
  inv.origin.local = true;
  inv.cmd = cmd->get<std::string>();
  if (auto a = req->find("args"); a != req->end()) inv.args = *a;
  std::weak_ptr<Client> wc = c;
  inv.reply = std::make_shared<ReplyOnce>([wc, id](bool ok, std::string text) {
    auto cl = wc.lock();
    if (!cl) return;
    std::string line = "{\"id\":" + dump_compact(id) + (ok ? ",\"ok\":" : ",\"err\":") + text + "}";
    cl->send_line(line);
  });
  SimApp* app = &app_;
  auto shared = std::make_shared<Invocation>(std::move(inv));
  app_.post([app, shared] { app->page_invoke(std::move(*shared), app->invoke_key()); });
}

}  // namespace wux::platform::sim
