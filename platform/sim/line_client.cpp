#include "platform/sim/line_client.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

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

constexpr std::uint64_t kListener = 0, kWake = 1;
// What one peer may read in one turn, so a fast sender does not keep the others waiting.
constexpr std::size_t kReadTurn = 1u << 20;
// A buffer this much larger than what it holds is given back.
constexpr std::size_t kKeepCapacity = 1u << 20;

}  // namespace

// The loop's wake-up, shared with the peers, which may outlive the server.
struct LinePeer::Waker {
  std::mutex m;
  int fd = -1;
  void wake() {
    std::lock_guard l(m);
    if (fd >= 0) signal_fd(fd);
  }
};

// ---- peer ----

LinePeer::LinePeer(int fd, std::size_t max_queue, std::shared_ptr<Waker> waker)
    : fd_(fd), waker_(std::move(waker)), max_queue_(max_queue) {}

LinePeer::~LinePeer() = default;

void LinePeer::wake() { waker_->wake(); }

// Any thread: the loop sees it, frees the queue and closes the peer.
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
    // Nothing waits before it: what the socket takes now is written from here, without a
    // hop to the loop's thread. The loop writes only what is queued, so the order holds.
    std::size_t done = 0;
    if (out_.empty() && fd_ >= 0) done = write_now(parts);
    if (done == total) return open_;
    // A reader that keeps up always gets its line, however long; one that does not
    // is let go before its backlog exhausts the process.
    if (queued_ > 0 && queued_ + total > max_queue_) {
      open_ = false;
    } else {
      // Whole parts already written are skipped; the one written in part leads, its written
      // bytes counted as the head's.
      std::size_t skip = done;
      for (auto& p : parts) {
        if (p.empty()) continue;
        if (skip >= p.size()) {
          skip -= p.size();
          continue;
        }
        if (out_.empty()) head_off_ = skip;
        skip = 0;
        out_.push_back(std::move(p));
      }
      if (out_.empty()) head_off_ = 0;
      out_.emplace_back("\n");
      queued_ += total - done;
    }
  }
  wake();
  return open_;
}

// Under m_, with nothing queued: one non-blocking write of the line; the bytes it took.
std::size_t LinePeer::write_now(const std::vector<std::string>& parts) {
  constexpr std::size_t kMaxParts = 64;
  if (parts.size() + 1 > kMaxParts) return 0;
  iovec iov[kMaxParts];
  std::size_t n = 0;
  for (const auto& p : parts)
    if (!p.empty()) iov[n++] = {const_cast<char*>(p.data()), p.size()};
  static const char kFeed = '\n';
  iov[n++] = {const_cast<char*>(&kFeed), 1};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    const ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return static_cast<std::size_t>(w);
    if (errno != EINTR) return 0;  // full, or gone: the loop writes it or finds the peer gone
  }
}

std::size_t LinePeer::queued() const {
  std::lock_guard l(m_);
  return queued_;
}

// ---- server ----

LineServer::LineServer(std::string path, Options opt, OnLine on_line, OnClose on_close)
    : path_(std::move(path)),
      opt_(opt),
      on_line_(std::move(on_line)),
      on_close_(std::move(on_close)),
      waker_(std::make_shared<LinePeer::Waker>()) {
  if (opt_.runtime)
    unfinished_ = std::make_unique<Admission>(
        *opt_.runtime, Admission::Options{.what = "the memory for unfinished lines", .capacity = opt_.max_unfinished});
}

LineServer::~LineServer() { stop(); }

Status LineServer::start() {
  auto fd = listen_private(path_, opt_.backlog);
  WUX_TRY(fd);
  fd_ = *fd;
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  {
    std::lock_guard l(waker_->m);
    waker_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListener;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &ev);
  ev.data.u64 = kWake;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, waker_->fd, &ev);
  thread_ = std::thread([this] { loop(); });
  return Ok();
}

void LineServer::stop() {
  if (fd_ < 0) return;
  stop_ = true;
  waker_->wake();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(ep_);
  {
    std::lock_guard l(waker_->m);
    ::close(waker_->fd);
    waker_->fd = -1;
  }
  fd_ = ep_ = -1;
  ::unlink(path_.c_str());
}

void LineServer::broadcast(const std::string& line) {
  std::vector<std::shared_ptr<LinePeer>> ps;
  {
    std::lock_guard l(m_);
    for (auto& [id, s] : slots_)
      if (s.peer->open()) ps.push_back(s.peer);
  }
  for (auto& p : ps) p->send(line);
}

std::size_t LineServer::peers() const {
  std::lock_guard l(m_);
  return slots_.size();
}

void LineServer::watch(std::uint64_t id, Slot& s) {
  epoll_event ev{};
  ev.events = EPOLLIN | (s.want_out ? EPOLLOUT : 0u);
  ev.data.u64 = id;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, s.peer->fd_, &ev);
}

void LineServer::close_slot(std::uint64_t id) {
  std::shared_ptr<LinePeer> peer;
  {
    std::lock_guard l(m_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    peer = it->second.peer;
    it->second.held.release();
    slots_.erase(it);
  }
  peer->open_ = false;
  {
    std::lock_guard l(peer->m_);
    peer->out_.clear();
    peer->queued_ = 0;
    peer->head_off_ = 0;
  }
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, peer->fd_, nullptr);
  if (on_close_) on_close_(peer);
  // Under the peer's lock: a sender writing at once never meets a descriptor reused.
  std::lock_guard l(peer->m_);
  ::close(peer->fd_);
  peer->fd_ = -1;
}

void LineServer::accept_one() {
  const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c < 0) return;  // EAGAIN, ECONNABORTED, or out of descriptors: try again
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(c);
    return;
  }
  if (peers() >= opt_.max_peers) {
    const auto why = fmt::format("{{\"error\":\"too many connections: at most {} at once\"}}\n", opt_.max_peers);
    (void)!::send(c, why.data(), why.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(c);
    return;
  }
  const std::uint64_t id = next_id_++;
  {
    std::lock_guard l(m_);
    slots_[id].peer = std::shared_ptr<LinePeer>(new LinePeer(c, opt_.max_queue, waker_));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev) != 0) close_slot(id);
}

void LineServer::recount(Slot& s) {
  if (!unfinished_) return;
  const std::size_t counted = s.buf.size() > opt_.free_line ? s.buf.size() - opt_.free_line : 0;
  const auto held = s.held.units();
  if (counted < held) s.held.shrink(held - counted);
  if (counted == 0) s.held.release();
}

bool LineServer::count_unfinished(Slot& s, std::size_t more) {
  if (!unfinished_) return true;
  const std::size_t after = s.buf.size() + more;
  if (after <= opt_.free_line) return true;
  const std::uint64_t need = after - opt_.free_line - s.held.units();
  for (;;) {
    if (s.held) {
      if (s.held.try_grow(need)) return true;
    } else if (auto g = unfinished_->try_acquire({"peer"}, need)) {
      s.held = std::move(*g);
      return true;
    }
    // Taken: the peer whose unfinished line holds the most goes, which may be this one.
    std::uint64_t most = 0, most_id = 0;
    for (auto& [id, o] : slots_) {
      const auto u = o.held.units();
      if (u > most) most = u, most_id = id;
    }
    if (most_id == 0 || &slots_.at(most_id) == &s || most <= s.held.units() + need) return false;
    auto victim = slots_.at(most_id).peer;
    victim->send(R"({"error":"the connection's unfinished line was the largest when the memory for unfinished lines ran out"})");
    close_slot(most_id);
  }
}

bool LineServer::read_from(Slot& s) {
  char chunk[65536];
  std::size_t taken = 0;
  while (taken < kReadTurn) {
    const ssize_t n = ::recv(s.peer->fd_, chunk, sizeof chunk, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    taken += static_cast<std::size_t>(n);
    if (!count_unfinished(s, static_cast<std::size_t>(n))) return false;
    s.buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const auto nl = s.buf.find('\n', s.scanned);
      if (nl == std::string::npos) break;
      std::string line;
      if (start == 0 && nl + 1 >= s.buf.size() / 2) {
        // Most of the buffer: the line takes it, the rest is copied.
        std::string rest = s.buf.substr(nl + 1);
        line = std::move(s.buf);
        line.resize(nl);
        s.buf = std::move(rest);
        s.scanned = 0;
        on_line_(s.peer, std::move(line));
        continue;
      }
      line.assign(s.buf, start, nl - start);
      start = s.scanned = nl + 1;
      on_line_(s.peer, std::move(line));
      if (!s.peer->open()) return false;
    }
    if (start) {
      s.buf.erase(0, start);
      s.scanned -= start;
    }
    s.scanned = s.buf.size();
    if (s.buf.capacity() > kKeepCapacity && s.buf.size() < s.buf.capacity() / 4) s.buf.shrink_to_fit();
    recount(s);
    if (s.buf.size() > opt_.max_line) return false;
    if (!s.peer->open()) return false;
  }
  return true;
}

bool LineServer::write_to(Slot& s) {
  LinePeer& peer = *s.peer;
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
      if (errno != EAGAIN) return false;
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
  return peer.open();
}

void LineServer::loop() {
  set_thread_name(opt_.thread_name);
  epoll_event evs[64];
  while (!stop_) {
    const int n = ::epoll_wait(ep_, evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool woken = false;
    for (int i = 0; i < n && !stop_; ++i) {
      const auto id = evs[i].data.u64;
      if (id == kListener) {
        accept_one();
        continue;
      }
      if (id == kWake) {
        drain_fd(waker_->fd);
        woken = true;
        continue;
      }
      auto it = slots_.find(id);
      if (it == slots_.end()) continue;
      Slot& s = it->second;
      bool keep = s.peer->open();
      if (keep && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) keep = read_from(s);
      if (keep) keep = write_to(s);
      if (!keep) {
        close_slot(id);
        continue;
      }
      woken = true;  // its handler may have answered others too
    }
    if (stop_) break;
    if (!woken) continue;
    // Lines queued from other threads, and peers dropped from them.
    std::vector<std::uint64_t> gone;
    for (auto& [id, s] : slots_) {
      if (!s.peer->open() || !write_to(s)) {
        gone.push_back(id);
        continue;
      }
      bool pending;
      {
        std::lock_guard l(s.peer->m_);
        pending = !s.peer->out_.empty();
      }
      if (pending != s.want_out) {
        s.want_out = pending;
        watch(id, s);
      }
    }
    for (auto id : gone) close_slot(id);
  }
  // What was answered before the end still goes out, as far as the sockets take it now.
  std::vector<std::uint64_t> all;
  for (auto& [id, s] : slots_) {
    if (s.peer->open()) write_to(s);
    all.push_back(id);
  }
  for (auto id : all) close_slot(id);
}

}  // namespace wux::platform::sim
