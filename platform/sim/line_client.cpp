#include "platform/sim/line_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/thread_name.h"
#include "platform/unix_socket.h"

namespace wux::platform::sim {
namespace {

void signal_fd(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void drain_fd(int fd) {
  std::uint64_t v;
  while (::read(fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- peer ----

LinePeer::LinePeer(int fd, std::size_t max_queue)
    : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), max_queue_(max_queue) {}

LinePeer::~LinePeer() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void LinePeer::wake() {
  if (wake_fd_ >= 0) signal_fd(wake_fd_);
}

// Any thread: the peer's own thread sees it, frees the queue and leaves.
void LinePeer::drop() {
  open_ = false;
  wake();
}

bool LinePeer::send(std::string line) {
  std::vector<std::string> parts;
  parts.push_back(std::move(line));
  return send_parts(std::move(parts));
}

bool LinePeer::send_parts(std::vector<std::string> parts) {
  if (!open_) return false;
  std::size_t total = 1;
  for (const auto& p : parts) total += p.size();
  {
    std::lock_guard l(m_);
    // A reader that keeps up always gets its line, however long; one that does not
    // is let go before its backlog exhausts the process.
    if (queued_ > 0 && queued_ + total > max_queue_) {
      open_ = false;
    } else {
      for (auto& p : parts)
        if (!p.empty()) out_.push_back(std::move(p));
      out_.emplace_back("\n");
      queued_ += total;
    }
  }
  wake();
  return open_;
}

std::size_t LinePeer::queued() const {
  std::lock_guard l(m_);
  return queued_;
}

// ---- server ----

LineServer::LineServer(std::string path, Options opt, OnLine on_line, OnClose on_close)
    : path_(std::move(path)), opt_(opt), on_line_(std::move(on_line)), on_close_(std::move(on_close)) {}

LineServer::~LineServer() { stop(); }

Status LineServer::start() {
  auto fd = listen_private(path_, opt_.backlog);
  WUX_TRY(fd);
  fd_ = *fd;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  accept_ = std::thread([this] { accept_loop(); });
  return Ok();
}

void LineServer::stop() {
  if (fd_ < 0) return;
  stop_ = true;
  signal_fd(wake_fd_);
  if (accept_.joinable()) accept_.join();
  {
    std::lock_guard l(m_);
    for (auto& s : slots_) s->peer->drop();
  }
  reap(true);
  ::close(fd_);
  ::close(wake_fd_);
  fd_ = wake_fd_ = -1;
  ::unlink(path_.c_str());
}

void LineServer::broadcast(const std::string& line) {
  std::vector<std::shared_ptr<LinePeer>> ps;
  {
    std::lock_guard l(m_);
    for (auto& s : slots_)
      if (s->peer->open()) ps.push_back(s->peer);
  }
  for (auto& p : ps) p->send(line);
}

std::size_t LineServer::peers() const {
  std::lock_guard l(m_);
  return slots_.size();
}

// Joins the threads of peers that have left (all of them when stopping).
void LineServer::reap(bool all) {
  std::vector<std::unique_ptr<Slot>> gone;
  {
    std::lock_guard l(m_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (all || (*it)->done) {
        gone.push_back(std::move(*it));
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : gone)
    if (s->thread.joinable()) s->thread.join();
}

void LineServer::accept_loop() {
  set_thread_name("wux-line-accept");
  while (!stop_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) {
      drain_fd(wake_fd_);
      reap(false);
    }
    if (stop_) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) continue;  // EAGAIN, ECONNABORTED, or out of descriptors: try again
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(c);
      continue;
    }
    auto slot = std::make_unique<Slot>();
    slot->peer = std::shared_ptr<LinePeer>(new LinePeer(c, opt_.max_queue));
    Slot* s = slot.get();
    std::lock_guard l(m_);
    slots_.push_back(std::move(slot));
    s->thread = std::thread([this, s] { serve(*s); });
  }
}

void LineServer::serve(Slot& s) {
  set_thread_name(opt_.thread_name);
  LinePeer& peer = *s.peer;
  std::string buf;
  std::size_t scanned = 0;  // bytes of buf known to hold no line feed
  char chunk[65536];
  bool reading = true;
  while (peer.open() && reading) {
    bool want_out;
    {
      std::lock_guard l(peer.m_);
      want_out = !peer.out_.empty();
    }
    pollfd p[2] = {{peer.fd_, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0}, {peer.wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) drain_fd(peer.wake_fd_);
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(peer.fd_, chunk, sizeof chunk, 0);
      if (n == 0) {
        reading = false;
      } else if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) reading = false;
      } else {
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
          const auto nl = buf.find('\n', scanned);
          if (nl == std::string::npos) break;
          on_line_(s.peer, std::string_view(buf).substr(start, nl - start));
          start = scanned = nl + 1;
        }
        if (start) {
          buf.erase(0, start);
          scanned -= start;
        }
        scanned = buf.size();
        if (buf.size() > opt_.max_line) break;
      }
    }
    // Write what the socket takes now; the rest waits for POLLOUT.
    for (;;) {
      const std::string* head;
      std::size_t off;
      {
        std::lock_guard l(peer.m_);
        if (peer.out_.empty()) break;
        head = &peer.out_.front();
        off = peer.head_off_;
      }
      const ssize_t w = ::send(peer.fd_, head->data() + off, head->size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) peer.open_ = false;
        break;
      }
      std::lock_guard l(peer.m_);
      if (peer.out_.empty()) break;  // dropped meanwhile
      peer.head_off_ += static_cast<std::size_t>(w);
      peer.queued_ -= static_cast<std::size_t>(w);
      if (peer.head_off_ == peer.out_.front().size()) {
        peer.out_.pop_front();
        peer.head_off_ = 0;
      }
    }
  }
  peer.open_ = false;
  {
    std::lock_guard l(peer.m_);
    peer.out_.clear();
    peer.queued_ = 0;
    peer.head_off_ = 0;
  }
  if (on_close_) on_close_(s.peer);
  ::close(peer.fd_);
  s.done = true;
  signal_fd(wake_fd_);
}

}  // namespace wux::platform::sim
