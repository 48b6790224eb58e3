#pragma once
// A private Unix socket that speaks one JSON text per line with peers of this user. One
// thread reads and writes for every peer: a sender never blocks (lines queue per peer,
// bounded in bytes), a peer whose queue overflows or whose line grows past the bound is
// dropped, and a peer that leaves is closed. The peers at once are bounded, and so is what
// their unfinished lines hold together: when that is taken, the peer holding the most goes.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "platform/admission.h"

namespace wux::platform::sim {

class LinePeer {
 public:
  ~LinePeer();
  // Queues one line made of `parts` (a line feed is added); false once the peer is gone.
  // A line that would push a non-empty queue past the bound drops the peer instead.
  bool send(std::string line);
  bool send_parts(std::vector<std::string> parts);
  bool open() const { return open_.load(); }
  // Bytes waiting to be written.
  std::size_t queued() const;

 private:
  friend class LineServer;
  struct Waker;
  LinePeer(int fd, std::size_t max_queue, std::shared_ptr<Waker> waker);
  void drop();
  void wake();
  std::size_t write_now(const std::vector<std::string>& parts);

  int fd_;  // -1 once closed; changed under m_
  std::shared_ptr<Waker> waker_;
  std::size_t max_queue_;
  std::atomic<bool> open_{true};
  mutable std::mutex m_;
  std::deque<std::string> out_;
  std::size_t queued_ = 0;
  std::size_t head_off_ = 0;  // bytes of out_.front() already written
};

class LineServer {
 public:
  struct Options {
    int backlog = 128;
    std::size_t max_line = 256u << 20;   // a longer line drops the peer
    std::size_t max_queue = 512u << 20;  // bytes queued for one peer
    const char* thread_name = "wux-line-peer";
    // Peers at once; one more is told so and closed.
    std::size_t max_peers = 256;
    // What unfinished lines hold together, past the first `free_line` bytes of each (with a
    // runtime to share it; without, only `max_line` bounds a peer).
    std::uint64_t max_unfinished = 512ull << 20;
    std::size_t free_line = 1u << 20;
    Runtime* runtime = nullptr;
  };
  using OnLine = std::function<void(const std::shared_ptr<LinePeer>&, std::string line)>;
  using OnClose = std::function<void(const std::shared_ptr<LinePeer>&)>;

  LineServer(std::string path, Options opt, OnLine on_line, OnClose on_close = {});
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Binds (mode 0600, replacing only a stale socket) and starts accepting.
  Status start();
  // Stops accepting, closes every peer and joins its thread. Called by the destructor.
  void stop();
  // Queues the line for every open peer.
  void broadcast(const std::string& line);
  std::size_t peers() const;

 private:
  struct Slot {
    std::shared_ptr<LinePeer> peer;
    std::string buf;
    std::size_t scanned = 0;  // bytes of buf known to hold no line feed
    Admission::Grant held;    // what buf holds past the free part
    bool want_out = false;
  };
  void loop();
  void accept_one();
  // Reads what the peer sent; false when it is to go.
  bool read_from(Slot& s);
  // Counts `more` bytes of unfinished line for `s`; false when `s` itself is to go.
  bool count_unfinished(Slot& s, std::size_t more);
  void recount(Slot& s);
  // Writes what the socket takes now; false when the peer is to go.
  bool write_to(Slot& s);
  void close_slot(std::uint64_t id);
  void watch(std::uint64_t id, Slot& s);

  std::string path_;
  Options opt_;
  OnLine on_line_;
  OnClose on_close_;
  int fd_ = -1;
  int ep_ = -1;
  std::shared_ptr<LinePeer::Waker> waker_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::unique_ptr<Admission> unfinished_;
  mutable std::mutex m_;
  std::unordered_map<std::uint64_t, Slot> slots_;  // touched by the loop only, but for peers()
  std::uint64_t next_id_ = 2;                       // 0: the listener, 1: the wake-up
};

}  // namespace wux::platform::sim
